#include "store/ReplaceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "aDirectory.h"
#include "aFile.h"

namespace {

std::atomic<unsigned> gTempCounter{0};

// The temporary name starts with a dot, so store listings never show it.
std::string temporaryPath(const std::string& path, std::string* directory) {
  const size_t slash = path.rfind(aDIR_SEPARATOR);
  *directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return prefix + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(gTempCounter.fetch_add(1)) +
         ".tmp";
}

// Flushes a file or directory to the disk: the new content before the rename
// that publishes it, the directory after it.
bool syncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// The file a path finally names: a symbolic link is followed (relative
// targets from the link's directory), so that the rename replaces the file
// it points to and leaves the link in place. Gives up after 40 links, as the
// system does.
std::string finalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
    const std::string text(target.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind(aDIR_SEPARATOR);
    path = text[0] == aDIR_SEPARATOR || slash == std::string::npos ? text : path.substr(0, slash + 1) + text;
  }
  return path;
}

bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Temporary files ".NAME.PID.N.tmp" of saves that were interrupted (the
// process is gone) would otherwise pile up beside the file for ever.
void removeStaleTemporaries(const std::string& directory, const std::string& base) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  const std::string prefix = "." + base + ".";
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const size_t dot = middle.find('.');
    if (dot == std::string::npos || !isDigits(middle.substr(0, dot)) || !isDigits(middle.substr(dot + 1)) || dot > 9)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(middle.substr(0, dot)));
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.push_back(directory + aDIR_SEPARATOR_STR + name);
  }
  closedir(dir);
  for (const std::string& name : stale) unlink(name.c_str());
}

}  // namespace

aErr replaceFileContents(const std::string& requested, const uint8_t* data, size_t length, int* osErrno) {
  const std::string path = finalTarget(requested);
  // An existing file this process may not write stays as it is, just as
  // opening it for writing would refuse: the rename must not get round its
  // permissions (an unreadable history would otherwise be replaced by a new one).
  if (faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0 &&
      faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    if (osErrno) *osErrno = errno;
    return aErrNotFound;
  }
  std::string directory;
  const std::string temp = temporaryPath(path, &directory);
  {
    const size_t slash = path.rfind(aDIR_SEPARATOR);
    removeStaleTemporaries(directory, slash == std::string::npos ? path : path.substr(slash + 1));
  }
  errno = 0;
  aFileRef file = aFile_Open(temp.c_str(), aFileModeWrite);
  if (!file) {
    if (osErrno) *osErrno = errno;
    return aErrNotFound;
  }
  // The new file keeps the mode of the one it replaces (a private 0600
  // history stays private).
  struct stat old {};
  if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && chmod(temp.c_str(), old.st_mode & 07777) != 0) {
    aFile_Close(&file);
    std::remove(temp.c_str());
    return aErrIO;
  }
  aErr result = aErrNone;
  int why = 0;  // the platform's word for a failure below
  size_t done = 0;
  while (done < length) {
    const uint32_t chunk = length - done > 0x40000000u ? 0x40000000u : uint32_t(length - done);
    uint32_t written = 0;
    errno = 0;
    const aErr err = aFile_Write(file, data + done, chunk, &written);
    if (err != aErrNone) {
      why = errno;
      result = err;
      break;
    }
    if (written == 0) {
      result = aErrWrite;
      break;
    }
    done += written;
  }
  errno = 0;
  if (aFile_Close(&file) != aErrNone && result == aErrNone) result = aErrWrite, why = errno;
  if (result == aErrNone && !syncPath(temp, 0)) result = aErrWrite, why = errno;
  if (result == aErrNone && std::rename(temp.c_str(), path.c_str()) != 0) result = aErrIO, why = errno;
  if (result != aErrNone) {
    if (osErrno) *osErrno = why;
    std::remove(temp.c_str());
    return result;
  }
  (void)syncPath(directory, O_DIRECTORY);
  return aErrNone;
}
