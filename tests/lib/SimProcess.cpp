/*
 * Builds the simulator command once (launcher, binary, arguments) so start can run it again
 * unchanged, then reads the port and pty lines that come before "ready". restart stops and drops
 * the old child before start, so the new trace begins at index 0 and all ports are read again.
 */
#include "SimProcess.h"

#include <stdexcept>
#include <utility>

#include "TestSupport.h"

namespace cltest {

SimProcess::SimProcess(std::vector<std::string> args, std::vector<std::string> launcher)
    : command_(std::move(launcher)) {
  command_.push_back(binPath("corelatch-sim"));
  command_.insert(command_.end(), args.begin(), args.end());
  start();
}

void SimProcess::start() {
  // command_.front() is the launcher when one is given, otherwise the simulator itself.
  std::vector<std::string> args(command_.begin() + 1, command_.end());
  proc_ = std::make_unique<ChildProcess>(command_.front(), args);
  const int ready = proc_->waitForLine("ready", kWaitMs);
  if (ready < 0) {
    std::string what = "corelatch-sim";
    for (const std::string& a : args) what += " " + a;
    throw std::runtime_error(what + ": did not start");
  }
  // Only the lines before "ready" name ports: trace lines such as "tcp down"
  // come later.
  port_ = 0;
  // Cleared so a restart keeps nothing from the previous run.
  pty_.clear();
  devicePorts_.clear();
  const std::vector<std::string> lines = proc_->lines();
  for (size_t i = 0; i < static_cast<size_t>(ready); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("tcp ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(' ') + 1)));
    if (l.rfind("pty ", 0) == 0) pty_ = l.substr(4);
    // "tcp-device SERIAL ADDRESS PORT"
    if (l.rfind("tcp-device ", 0) == 0)
      devicePorts_[l.substr(11, l.find(' ', 11) - 11)] = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(' ') + 1)));
  }
}

void SimProcess::restart() {
  proc_->stop();
  proc_.reset();
  start();
}

}  // namespace cltest
