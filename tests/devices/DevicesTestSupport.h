// Running Updater -D against simulators and reading its table back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace devtest {

// Updater with a store of its own; the environment carries CORELATCH_USB_BUS
// when a test set one up.
inline cltest::RunResult updater(std::vector<std::string> args) {
  static cltest::TempDir store;
  args.insert(args.end(), {"-i", store.path()});
  cltest::RunOptions options;
  options.timeoutSeconds = 100;
  return cltest::runProgram(cltest::binPath("Updater"), args, options);
}

using cltest::lines;

// The lines after the version line.
inline std::vector<std::string> afterVersion(const std::string& out) {
  std::vector<std::string> all = lines(out);
  EXPECT_FALSE(all.empty());
  if (!all.empty()) {
    EXPECT_EQ(all[0].rfind("Updater (Version: 2.12.4 ", 0), 0u) << all[0];
    all.erase(all.begin());
  }
  return all;
}

constexpr const char* kUsbColumns =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
constexpr const char* kNetColumns =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

}  // namespace devtest
