// Helpers of the sharing tests: packets in and out of links, and a served
// device in a corelatch-serve process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LinkHold.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "aLink.h"
#include "aTime.h"

namespace sharingtest {

inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// The simulated device of these tests (all-entities.json): its module address
// and the class number of its analog entities.
constexpr uint8_t kModule = 6;
constexpr uint8_t kAnalog = 30;

// This test program's path, for running it again as a child.
inline std::string thisProgram() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

using PacketPtr = std::unique_ptr<aPacket, void (*)(aPacket*)>;
inline PacketPtr own(aPacket* p) {
  return PacketPtr(p, [](aPacket* q) { aPacket_Destroy(&q); });
}

inline aErr put(int32_t id, uint8_t address, const std::vector<uint8_t>& data) {
  aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
  aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err;
}

inline std::vector<uint8_t> dataOf(const aPacket* p) { return std::vector<uint8_t>(p->data, p->data + p->dataSize); }

// The oldest packet the link received, whatever it is: a client link holds
// only what the server routed to it.
inline PacketPtr next(int32_t id, uint32_t ms = 5000) { return own(aLink_AwaitPacket(id, ms)); }

using cltest::LinkHold;

// corelatch-sim (traced) on a loopback TCP port.
class Sim : public cltest::SimProcess {
 public:
  explicit Sim(std::vector<std::string> args) : SimProcess(onTcp(std::move(args))) {}

 private:
  static std::vector<std::string> onTcp(std::vector<std::string> args) {
    args.insert(args.begin(), {"--tcp", "0", "--trace"});
    return args;
  }
};

// corelatch-serve serving a device; knows the port it serves on.
class Serve {
 public:
  // The simulator's device over TCP.
  Serve(const Sim& sim, const std::string& serial)
      : Serve({"--serial", serial, "--tcp", "127.0.0.1:" + std::to_string(sim.port())}) {}
  // The device the options name.
  explicit Serve(std::vector<std::string> args) {
    args.insert(args.begin(), cltest::binPath("corelatch-serve"));
    std::vector<std::string> cmd = cltest::withZeroMqSuppressions(args);
    const std::string path = cmd.front();
    cmd.erase(cmd.begin());
    proc_ = std::make_unique<cltest::ChildProcess>(path, cmd);
    int at = proc_->waitForLine("serving ", 15000);
    if (at < 0) throw std::runtime_error("corelatch-serve did not start");
    line_ = proc_->lines()[static_cast<size_t>(at)];
    port_ = static_cast<uint16_t>(std::stoi(line_.substr(line_.rfind(' ') + 1)));
  }
  uint16_t port() const { return port_; }
  const std::string& line() const { return line_; }
  cltest::ChildProcess& proc() { return *proc_; }

 private:
  std::unique_ptr<cltest::ChildProcess> proc_;
  uint16_t port_ = 0;
  std::string line_;
};

}  // namespace sharingtest
