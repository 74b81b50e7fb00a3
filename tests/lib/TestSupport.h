// Helpers for tests: running a program of build/bin with a bound on time,
// temporary folders, reading and writing whole files.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cltest {

struct RunResult {
  int status = -1;        // exit status, or 128 + signal
  bool timedOut = false;  // killed after the time bound
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> setEnv;  // added or replaced
  std::vector<std::string> unsetEnv;
  std::string input;  // written to standard input
  int timeoutSeconds = 60;
  std::string workDir;
  // Standard output or standard error on a pseudo-terminal of its own (raw,
  // so that the bytes read are the bytes written) instead of a pipe.
  bool stdoutTerminal = false;
  bool stderrTerminal = false;
  unsigned short terminalColumns = 120;
};

// Path of a program built into build/bin.
std::string binPath(const std::string& name);
// Path of a file in the source tree.
std::string sourcePath(const std::string& relative);

// The command as run by a test: in a ThreadSanitizer build, a library program
// that uses ZeroMQ gets the suppressions of ZeroMQ's internals
// (tests/lib/zeromq-tsan.supp) added to TSAN_OPTIONS; otherwise unchanged.
std::vector<std::string> withZeroMqSuppressions(std::vector<std::string> command);

RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options = {});

// Whether the test program was asked only to list its tests (ctest's
// discovery): it then makes no network of its own.
bool listingTests(int argc, char** argv);
// Moves this process into a network namespace of its own with loopback up,
// before any thread starts; "" when done, else why not (the tests that need it
// skip with that reason). What it starts later inherits the namespace.
std::string ownNetwork();

// A fresh folder under TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);
// How often part occurs in text (overlapping occurrences count).
size_t countOf(const std::string& text, const std::string& part);
void writeFile(const std::string& path, const std::string& contents);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

}  // namespace cltest
