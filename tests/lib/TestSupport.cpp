/*
 * Runs a built program as a child process for tests, with standard input from a pipe and standard
 * output and error each on a pipe or a raw pseudo-terminal, and collects both outputs until they
 * close or a monotonic deadline passes. runProgram makes the channels, builds the environment and
 * argument arrays, forks, writes the whole input, then polls both outputs and reaps the child. The
 * other helpers cover temporary folders, whole-file reads and writes, text counting and splitting,
 * a private network namespace, and ThreadSanitizer options for ZeroMQ programs.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace cltest {

std::string binPath(const std::string& name) { return std::string(CL_BIN_DIR) + "/" + name; }

std::string sourcePath(const std::string& relative) { return std::string(CL_SOURCE_DIR) + "/" + relative; }

namespace {

// Copies the parent's environ into a map sorted by name, dropping entries without '='. Removals
// run before additions, so a name in both unsetEnv and setEnv ends up set.
std::vector<std::string> buildEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, eq - *e)] = eq + 1;
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

double nowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The two ends of a pipe, or of a raw pseudo-terminal of the given width:
// [0] the test reads, [1] the program writes.
void outputChannel(bool terminal, unsigned short columns, int ends[2]) {
  if (!terminal) {
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return;
  }
  winsize size{};
  // The row count is fixed at 24; only the width comes from the options.
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&ends[0], &ends[1], nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  termios raw{};
  // Raw mode on the program's end turns off output processing, so a written "\n" is read back as
  // "\n", not "\r\n".
  tcgetattr(ends[1], &raw);
  cfmakeraw(&raw);
  tcsetattr(ends[1], TCSANOW, &raw);
  // Close-on-exec keeps these ends out of the child; the dup2 copies onto 0, 1 and 2 do not carry
  // the flag.
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

}  // namespace

RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  outputChannel(options.stdoutTerminal, options.terminalColumns, outPipe);
  outputChannel(options.stderrTerminal, options.terminalColumns, errPipe);

  // The pointer arrays are built before fork, so after fork the child only calls dup2, chdir,
  // execve and _exit.
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Exit codes follow the shell: 126 when the folder cannot be entered, 127 when execve fails.
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  // Feed standard input in full (tests pass small inputs), then close it.
  size_t written = 0;
  // Ignoring SIGPIPE for the whole test process makes a write to a child that stopped reading fail
  // with EPIPE, which ends the loop, instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  while (written < options.input.size()) {
    ssize_t n = write(inPipe[1], options.input.data() + written, options.input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(inPipe[1]);

  RunResult result;
  const double deadline = nowSeconds() + options.timeoutSeconds;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const double left = deadline - nowSeconds();
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // The extra millisecond keeps a remainder below 1 ms, such as 0.0004 s, from becoming a zero
    // timeout and a busy loop.
    int r = poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are watched too, so a closed pipe (read gives 0) or a pseudo-terminal
      // whose writer exited (read gives -1) closes that channel.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only channels still open after a timeout are closed here.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // A child killed on timeout reports 128 + SIGKILL, which is 137.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, so the pattern goes into a writable, NUL-terminated
  // buffer.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/cltest-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Read-only folders are opened to 0755 so remove_all can delete their entries; any iteration
    // error ends the loop.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
  }
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

bool listingTests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  return false;
}

std::string ownNetwork() {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("network namespaces need root (unshare: ") + std::strerror(errno) + ")";
  if (std::system("ip link set lo up >/dev/null 2>&1") != 0)
    return "cannot bring up loopback in the test namespace (ip link)";
  return std::string();
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching again from at + 1 counts overlaps: "aa" in "aaaa" gives 3. An empty part gives
  // text.size() + 1.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final line without a newline still counts, a trailing newline adds no empty line, and "\r"
  // stays in the line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat counts a dangling symbolic link as existing; isDirectory uses stat and follows links.
  return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace cltest

namespace cltest {

std::vector<std::string> withZeroMqSuppressions(std::vector<std::string> command) {
#if defined(__SANITIZE_THREAD__)
  const char* options = std::getenv("TSAN_OPTIONS");
  std::string joined = options && *options ? std::string(options) + ":" : std::string();
  joined += "suppressions=" + sourcePath("tests/lib/zeromq-tsan.supp");
  // For example, an existing TSAN_OPTIONS of "halt_on_error=1" becomes
  // "halt_on_error=1:suppressions=<source>/tests/lib/zeromq-tsan.supp", passed through
  // /usr/bin/env ahead of the command.
  command.insert(command.begin(), {"/usr/bin/env", "TSAN_OPTIONS=" + joined});
#endif
  return command;
}

}  // namespace cltest
