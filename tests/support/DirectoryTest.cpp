// Directories and paths: joining, creation of trees, listing, removal,
// the program's path and the home directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "aDirectory.h"
#include "aFile.h"

namespace {

// Up to eleven components, so that the "one too many" case can be expressed.
aErr build(char* out, size_t size, const std::vector<const char*>& parts) {
  // Unused slots stay null, so with fewer than eleven parts the first null slot ends the list;
  // with eleven, all reach the call and the explicit null after them ends it.
  const char* p[11] = {};
  // Parts past the eleventh are dropped; no row in the tables passes more than eleven.
  for (size_t i = 0; i < parts.size() && i < 11; ++i) p[i] = parts[i];
  return aDirectory_BuildPath(out, size, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8],
                              p[9], p[10], static_cast<const char*>(nullptr));
}

// One row: the components, the buffer size handed over, the expected error code and the text the
// buffer must hold afterwards, including what is left after an overrun.
struct BuildCase {
  std::vector<const char*> parts;
  size_t size;
  aErr result;
  const char* out;
};

TEST(DirectoryBuildPath, JoinsWithOneSeparator) {
  // The rows expect one slash between components unless either side already has one, though "a/"
  // with "/b" keeps both. Filling the buffer to its last byte is an overrun: "ab" fits in 4 but
  // "abc" does not. On overrun, whole pieces that fit stay: "a","b","c" in 5 keeps "a/b", since
  // "a/b/" would leave no spare byte. "home","toolong" in 10 keeps "home/", so a separator and the
  // component after it are added as separate steps. Eleven components, or a null first one, are
  // aErrParam.
  const std::vector<BuildCase> cases = {
      {{"a", "b"}, 64, aErrNone, "a/b"},
      {{"a/", "b"}, 64, aErrNone, "a/b"},
      {{"a", "/b"}, 64, aErrNone, "a/b"},
      {{"a/", "/b"}, 64, aErrNone, "a//b"},
      {{"/root", "x", "y.txt"}, 64, aErrNone, "/root/x/y.txt"},
      {{"", "b"}, 64, aErrNone, "b"},
      {{"only"}, 64, aErrNone, "only"},
      {{"abc"}, 4, aErrOverrun, ""},
      {{"ab"}, 4, aErrNone, "ab"},
      {{"a", "b", "c"}, 5, aErrOverrun, "a/b"},
      {{"a", "b", "c"}, 7, aErrNone, "a/b/c"},
      {{"home", "toolong"}, 10, aErrOverrun, "home/"},
      {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 64, aErrNone, "0/1/2/3/4/5/6/7/8/9"},
      {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, 64, aErrParam, ""},
      {{nullptr}, 64, aErrParam, ""},
  };
  // The trace names each case in a failure message.
  for (const auto& c : cases) {
    std::string trace;
    // Null parts are printed as "(null)" because building a std::string from a null pointer is
    // undefined.
    for (const char* p : c.parts) trace += std::string(p ? p : "(null)") + ",";
    SCOPED_TRACE(trace + " size " + std::to_string(c.size));
    // The buffer starts full of 'Z', so the string check below only passes if a terminator is
    // written on every result, errors included.
    std::vector<char> out(c.size, 'Z');
    EXPECT_EQ(build(out.data(), c.size, c.parts), c.result);
    EXPECT_STREQ(out.data(), c.out);
  }
}

// A component that points anywhere into the output, even into its middle, is refused, and the
// output is left empty.
TEST(DirectoryBuildPath, RefusesComponentsInsideTheOutput) {
  char out[32] = "abcdef";
  EXPECT_EQ(build(out, sizeof out, {out}), aErrParam);
  // Each refused call emptied the buffer, so it is refilled before the next one.
  std::strcpy(out, "abcdef");
  EXPECT_EQ(build(out, sizeof out, {"x", out}), aErrParam);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "abcdef");
  EXPECT_EQ(build(out, sizeof out, {"x", "y", out + 2}), aErrParam);
  EXPECT_STREQ(out, "");
  // A null output or a size of zero is refused before any component is read.
  EXPECT_EQ(aDirectory_BuildPath(nullptr, 10, "a", static_cast<const char*>(nullptr)), aErrParam);
  EXPECT_EQ(aDirectory_BuildPath(out, 0, "a", static_cast<const char*>(nullptr)), aErrParam);
}

// "base/name" is 9 characters, so a buffer of 6 must overrun.
TEST(DirectoryJoinPath, JoinsTwo) {
  char out[16];
  EXPECT_EQ(aDirectory_JoinPath(out, sizeof out, "base", "name"), aErrNone);
  EXPECT_STREQ(out, "base/name");
  EXPECT_EQ(aDirectory_JoinPath(out, 6, "base", "name"), aErrOverrun);
}

// A trailing slash and "." both count. A file, a missing entry, an empty string and null all
// answer false.
TEST(DirectoryExists, OnlyForDirectories) {
  cltest::TempDir dir;
  cltest::writeFile(dir / "file", "x");
  EXPECT_TRUE(aDirectory_Exists(dir.path().c_str()));
  EXPECT_TRUE(aDirectory_Exists((dir.path() + "/").c_str()));
  EXPECT_TRUE(aDirectory_Exists("."));
  EXPECT_TRUE(aDirectory_Exists("./"));
  EXPECT_FALSE(aDirectory_Exists((dir / "file").c_str()));
  EXPECT_FALSE(aDirectory_Exists((dir / "missing").c_str()));
  EXPECT_FALSE(aDirectory_Exists(""));
  EXPECT_FALSE(aDirectory_Exists(nullptr));
}

// BackHome saves the working directory and changes back to it when destroyed. It is declared
// before dir, so it is destroyed after dir. Later tests then do not run inside a removed
// directory.
TEST(DirectoryExists, RemovedWorkingDirectoryIsGone) {
  struct BackHome {
    BackHome() { EXPECT_NE(getcwd(path, sizeof path), nullptr); }
    ~BackHome() { EXPECT_EQ(chdir(path), 0); }
    char path[4096] = {};
  } home;
  cltest::TempDir dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  EXPECT_TRUE(aDirectory_Exists("."));
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  // The process still sits in the removed directory; "." must now answer false.
  EXPECT_FALSE(aDirectory_Exists("."));
  EXPECT_FALSE(aDirectory_Exists("./"));
}

// Trailing, doubled and tripled slashes are accepted. A second call on an existing directory still
// answers aErrNone, and "a" already exists by the last row.
TEST(DirectoryEnsure, CreatesEveryMissingLevel) {
  cltest::TempDir dir;
  const std::vector<std::string> paths = {"a/b/c", "a/b/d/", "p//q///r", "a"};
  for (const auto& relative : paths) {
    SCOPED_TRACE(relative);
    const std::string path = dir / relative;
    EXPECT_EQ(aDirectory_Ensure(path.c_str(), 0755), aErrNone);
    EXPECT_TRUE(cltest::isDirectory(path));
    EXPECT_EQ(aDirectory_Ensure(path.c_str(), 0755), aErrNone);
  }
  // The intermediate level of "p//q///r" must have been created as well.
  EXPECT_TRUE(cltest::isDirectory(dir / "p/q"));
}

TEST(DirectoryEnsure, AppliesTheRequestedPermissions) {
  cltest::TempDir dir;
  // With the mask set to 022, the requested 0700 passes unchanged. The mask is put back at once so
  // the rest of the process is unaffected.
  const mode_t old = umask(022);
  const std::string path = dir / "private/inner";
  EXPECT_EQ(aDirectory_Ensure(path.c_str(), 0700), aErrNone);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The created parent must carry the requested mode too, not a default.
  ASSERT_EQ(stat((dir / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A file anywhere along the path is a parameter error, and the file's contents stay untouched.
// Null and empty paths are refused the same way.
TEST(DirectoryEnsure, PathTakenByAFileIsAnError) {
  cltest::TempDir dir;
  const std::string file = dir / "taken";
  cltest::writeFile(file, "keep me");
  EXPECT_EQ(aDirectory_Ensure(file.c_str(), 0755), aErrParam);
  EXPECT_EQ(aDirectory_Ensure((file + "/").c_str(), 0755), aErrParam);
  EXPECT_EQ(aDirectory_Ensure((file + "/sub").c_str(), 0755), aErrParam);
  EXPECT_EQ(aDirectory_Ensure((file + "/sub/deeper").c_str(), 0755), aErrParam);
  EXPECT_EQ(cltest::readFile(file), "keep me");
  EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
  EXPECT_EQ(aDirectory_Ensure("", 0755), aErrParam);
}

// The size and directory flag reported for one entry.
struct Seen {
  uint32_t size;
  int32_t isDirectory;
};

// Records each entry under its full path; a repeated path would overwrite the earlier one. It
// answers true so the listing goes on.
bool collect(const aDirectoryEntry* entry, void* context) {
  auto* seen = static_cast<std::map<std::string, Seen>*>(context);
  (*seen)[entry->path] = {entry->size, entry->isDirectory};
  return true;
}

TEST(DirectoryList, HandsEveryEntryWithItsFullPath) {
  cltest::TempDir dir;
  cltest::writeFile(dir / "five", "12345");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  std::map<std::string, Seen> seen;
  EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &seen), aErrNone);
  // "." and ".." are reported as entries too, so one file and one folder make four.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.count(dir / "."), 1u);
  EXPECT_EQ(seen.count(dir / ".."), 1u);
  ASSERT_EQ(seen.count(dir / "five"), 1u);
  EXPECT_EQ(seen[dir / "five"].size, 5u);
  EXPECT_EQ(seen[dir / "five"].isDirectory, 0);
  ASSERT_EQ(seen.count(dir / "sub"), 1u);
  EXPECT_EQ(seen[dir / "sub"].isDirectory, 1);
}

// Each pass adds a folder of up to 200 characters until 119 to 250 characters of the limit remain.
// The long name then takes up exactly that remainder, so with its slash the full path is one
// character longer than aFILE_MAXPATH.
TEST(DirectoryList, SkipsEntriesWhosePathDoesNotFit) {
  cltest::TempDir dir;
  // A folder deep enough that a long name in it passes the platform's limit;
  // the file is made relative to the folder, the only way it can be made.
  std::string deep = dir.path();
  while (size_t(aFILE_MAXPATH) - deep.size() > 250)
    deep += "/" + std::string(std::min<size_t>(200, aFILE_MAXPATH - deep.size() - 120), 'd');
  std::filesystem::create_directories(deep);
  const std::string longName(aFILE_MAXPATH - deep.size(), 'L');
  ASSERT_LE(longName.size(), 255u);
  const int folder = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const int fd = openat(folder, longName.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  close(folder);
  cltest::writeFile(deep + "/short", "x");
  std::map<std::string, Seen> seen;
  EXPECT_EQ(aDirectory_List(deep.c_str(), collect, &seen), aErrNone);
  // Only ".", ".." and "short" are reported; the long entry is skipped without an error.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(deep + "/short"), 1u);
  // Every path handed over leaves room for its terminator.
  for (const auto& entry : seen) EXPECT_LT(entry.first.size(), size_t(aFILE_MAXPATH));
}

// A callback answering false stops the listing after its first entry, and the listing still
// answers aErrNone.
TEST(DirectoryList, StopsWhenTheCallbackSaysSo) {
  cltest::TempDir dir;
  for (const char* name : {"a", "b", "c"}) cltest::writeFile(dir / name, "x");
  int calls = 0;
  auto once = [](const aDirectoryEntry*, void* context) {
    ++*static_cast<int*>(context);
    return false;
  };
  EXPECT_EQ(aDirectory_List(dir.path().c_str(), once, &calls), aErrNone);
  EXPECT_EQ(calls, 1);
}

// Each refused call must return before the callback runs, so the map stays empty.
TEST(DirectoryList, MissingOrNotADirectoryIsAParameterError) {
  cltest::TempDir dir;
  cltest::writeFile(dir / "file", "x");
  std::map<std::string, Seen> seen;
  EXPECT_EQ(aDirectory_List((dir / "missing").c_str(), collect, &seen), aErrParam);
  EXPECT_EQ(aDirectory_List((dir / "file").c_str(), collect, &seen), aErrParam);
  EXPECT_EQ(aDirectory_List(nullptr, collect, &seen), aErrParam);
  EXPECT_EQ(aDirectory_List(dir.path().c_str(), nullptr, &seen), aErrParam);
  EXPECT_TRUE(seen.empty());
}

// A directory that still has contents, or one already removed, answers aErrUnknown, and its
// contents stay.
TEST(DirectoryDelete, OnlyEmptyDirectories) {
  cltest::TempDir dir;
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
  cltest::writeFile(dir / "full/x", "x");
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  EXPECT_EQ(aDirectory_Delete((dir / "full").c_str()), aErrUnknown);
  EXPECT_TRUE(cltest::pathExists(dir / "full/x"));
  EXPECT_EQ(aDirectory_Delete((dir / "empty").c_str()), aErrNone);
  EXPECT_FALSE(cltest::pathExists(dir / "empty"));
  EXPECT_EQ(aDirectory_Delete((dir / "empty").c_str()), aErrUnknown);
}

// Links inside the tree are removed as links. The folder and file they point to outside the tree
// survive, and a second removal of the gone tree is a parameter error.
TEST(DirectoryDeleteTree, RemovesTheTreeButNotWhatLinksPointTo) {
  cltest::TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(aDirectory_Ensure((tree + "/a/b/c").c_str(), 0755), aErrNone);
  ASSERT_EQ(aDirectory_Ensure((tree + "/empty").c_str(), 0755), aErrNone);
  cltest::writeFile(tree + "/top.txt", "1");
  cltest::writeFile(tree + "/a/b/mid.txt", "2");
  cltest::writeFile(tree + "/a/b/c/deep.txt", "3");
  const std::string outside = dir / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  cltest::writeFile(outside + "/precious", "keep");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link-to-outside").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/file-link").c_str()), 0);

  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
  EXPECT_FALSE(cltest::pathExists(tree));
  EXPECT_EQ(cltest::readFile(outside + "/precious"), "keep");
  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrParam);
  EXPECT_EQ(aDirectory_DeleteTree(nullptr), aErrParam);
}

TEST(DirectoryCWD, AnswersTheWorkingDirectory) {
  char buffer[4096];
  ASSERT_EQ(aDirectory_CWD(buffer, sizeof buffer), aErrNone);
  char expected[4096];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  EXPECT_STREQ(buffer, expected);
  // A size of 1 leaves no room for any text and is refused as a parameter.
  EXPECT_EQ(aDirectory_CWD(buffer, 1), aErrParam);
  EXPECT_EQ(aDirectory_CWD(nullptr, 10), aErrParam);
}

TEST(DirectoryExecutableFilePath, NamesThisProgram) {
  char buffer[4096];
  ASSERT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
  const std::string path(buffer);
  ASSERT_GT(path.size(), 12u);
  EXPECT_EQ(path.front(), '/');
  // The 12 characters compared are the length of "test_support". A 5-byte buffer is an overrun
  // here, not a parameter error.
  EXPECT_EQ(path.substr(path.size() - 12), "test_support");
  EXPECT_TRUE(aFile_Exists(buffer));
  EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, 5), aErrOverrun);
}

// Sets the three variables for one case and puts the caller's values back.
class HomeEnvironment {
 public:
  // Saves each variable, or nullopt when it is unset, so the destructor can tell unset from empty.
  HomeEnvironment() {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  // Puts every saved value back and unsets the variables that were unset at the start.
  ~HomeEnvironment() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  // A present optional sets the variable, even to an empty string; nullopt removes it.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }

  static constexpr const char* kNames[] = {"HOMEDRIVE", "HOMEPATH", "HOME"};

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The home directory from the password database for the current user, or an empty string when
// there is no entry.
std::string passwordHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// By the rows, HOMEDRIVE and HOMEPATH are used only when both are non-empty. "D:" with "work"
// gives "D:/work", so a slash is added between them. Otherwise HOME is used, and if it is empty or
// unset, the password database entry is used.
TEST(DirectoryHome, ResolutionOrder) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt drive, path, home;
    std::string expected;  // "<passwd>" for the password database's entry
  };
  const std::vector<Case> cases = {
      {"C:", "/Users/ana", "/home/ana", "C:/Users/ana"},
      {"D:", "work", std::nullopt, "D:/work"},
      {"E:", std::nullopt, "/home/ana", "/home/ana"},
      {std::nullopt, "/Users/ana", "/home/ana", "/home/ana"},
      {"", "", "/home/ana", "/home/ana"},
      {std::nullopt, std::nullopt, "/home/ana", "/home/ana"},
      {std::nullopt, std::nullopt, "", "<passwd>"},
      {std::nullopt, std::nullopt, std::nullopt, "<passwd>"},
  };
  const std::string fromPassword = passwordHome();
  // The last two rows compare against this value, so it must exist.
  ASSERT_FALSE(fromPassword.empty());
  // Restores the caller's variables after every row has changed them.
  HomeEnvironment restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    HomeEnvironment::set("HOMEDRIVE", c.drive);
    HomeEnvironment::set("HOMEPATH", c.path);
    HomeEnvironment::set("HOME", c.home);
    char buffer[512];
    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof buffer), aErrNone);
    EXPECT_EQ(std::string(buffer), c.expected == "<passwd>" ? fromPassword : c.expected);
  }
}

// "/home/somebody" is 14 characters and cannot fit in 8 bytes.
TEST(DirectoryHome, TooSmallABufferIsAnOverrun) {
  HomeEnvironment restore;
  unsetenv("HOMEDRIVE");
  unsetenv("HOMEPATH");
  setenv("HOME", "/home/somebody", 1);
  char buffer[8];
  EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof buffer), aErrOverrun);
  EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 8), aErrParam);
}

}  // namespace
