// Running Updater and corelatch-serve as the test's root or as an unprivileged
// user (nobody, through setpriv), and reading their output back by line.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace accesstest {

// Why the test network namespace could not be made ("" when it was).
inline std::string gNoNamespace;

constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// An update server address on which nothing listens in the test namespace.
constexpr const char* kDeadServer = "http://127.0.0.1:9/cgi/u";

// Why a program cannot be run as an unprivileged user here ("" when it can):
// the tests run as root, and root is refused nothing.
inline std::string noUnprivilegedUser() {
  if (geteuid() != 0) return "the test does not run as root, so it cannot switch to nobody";
  if (access(kSetpriv, X_OK) != 0) return std::string(kSetpriv) + " is not installed";
  return std::string();
}

#define ACCESS_NEEDS_NAMESPACE() \
  if (!accesstest::gNoNamespace.empty()) GTEST_SKIP() << accesstest::gNoNamespace
#define ACCESS_NEEDS_NOBODY() \
  if (const std::string why = accesstest::noUnprivilegedUser(); !why.empty()) GTEST_SKIP() << why

struct Run {
  std::string program;  // a program of build/bin
  std::vector<std::string> args;
  bool asNobody = false;
};

inline cltest::RunResult run(const Run& r) {
  cltest::RunOptions options;
  options.timeoutSeconds = 100;
  options.unsetEnv = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  const std::string path = cltest::binPath(r.program);
  if (!r.asNobody) return cltest::runProgram(path, r.args, options);
  std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", path};
  args.insert(args.end(), r.args.begin(), r.args.end());
  return cltest::runProgram(kSetpriv, args, options);
}

using cltest::lines;

// Updater's lines after its version line.
inline std::vector<std::string> afterVersion(const std::string& out) {
  std::vector<std::string> all = lines(out);
  if (!all.empty() && all[0].rfind("Updater (Version: ", 0) == 0) all.erase(all.begin());
  return all;
}

// A folder an unprivileged user may enter (temporary folders are the
// creator's alone).
inline void openToAll(const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path; }

}  // namespace accesstest
