// The device simulator (build/bin/corelatch-sim) beside a test or a benchmark:
// started with the fixture's arguments, its ports read from the lines it
// prints before "ready", its trace read line by line while it runs, and
// stopped (or started again with the same arguments) on request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace cltest {

class SimProcess {
 public:
  // How long a start may take, and the default wait for a trace line.
  static constexpr int kWaitMs = 10000;

  // Starts corelatch-sim with args and waits for "ready"; throws
  // std::runtime_error when it does not get there. A launcher (such as
  // nsenter into another network namespace) is run in front of it.
  explicit SimProcess(std::vector<std::string> args, std::vector<std::string> launcher = {});
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // From "tcp ADDRESS PORT" and "pty PATH"; 0 and empty when it has none.
  uint16_t port() const { return port_; }
  // The TCP port of the --tcp-device with this serial number (as printed,
  // "7C000002"); 0 when it has none.
  uint16_t portOf(const std::string& serial) const {
    const auto found = devicePorts_.find(serial);
    return found == devicePorts_.end() ? 0 : found->second;
  }
  const std::string& pty() const { return pty_; }
  pid_t pid() const { return proc_->pid(); }
  ChildProcess& proc() { return *proc_; }

  // Index of the first line at or after `from` that holds text; -1 when none
  // came within timeoutMs.
  int waitFor(const std::string& text, size_t from = 0, int timeoutMs = kWaitMs) {
    return proc_->waitForLine(text, timeoutMs, from);
  }
  // Whether at least n lines at or after `from` hold text, waiting for each:
  // the trace reaches the test after the packets the device sent ahead of it.
  bool seen(const std::string& text, size_t n, size_t from = 0, int timeoutMs = kWaitMs) {
    return proc_->waitForLines(text, n, timeoutMs, from);
  }
  size_t count(const std::string& text, size_t from = 0) const { return proc_->countLines(text, from); }
  // The number of lines so far: a `from` for what comes next.
  size_t mark() const { return proc_->lineCount(); }

  // Ends the simulator (SIGTERM, then SIGKILL) and answers its exit status.
  int stop(int timeoutMs = 5000) { return proc_->stop(timeoutMs); }
  // Stops it and starts it again with the same arguments: a new trace, and
  // ports read afresh (a TCP port of 0 is chosen anew).
  void restart();

 private:
  void start();

  std::vector<std::string> command_;
  std::unique_ptr<ChildProcess> proc_;
  uint16_t port_ = 0;
  std::string pty_;
  std::map<std::string, uint16_t> devicePorts_;
};

}  // namespace cltest
