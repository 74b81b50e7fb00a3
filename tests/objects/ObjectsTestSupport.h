// Helpers of the object-interface tests: a Module connected without sharing to
// the simulator or to an in-process fake device (a TCP peer that records every
// packet and answers through a handler the test gives it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include "../link/LinkTestSupport.h"
#include "CoreLatch.h"
#include "FakeTcpDevice.h"
#include "TestSupport.h"

namespace objtest {

using Bytes = std::vector<uint8_t>;
using FakeDevice = cltest::FakeTcpDevice;
using Packet = FakeDevice::Packet;

// The simulator's device: its serial number, module address and description.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModule = 6;
inline std::string deviceFile() { return cltest::sourcePath("tools/corelatch-sim/devices/all-entities.json"); }

// Sharing off, as the application configures every module.
inline CoreLatch::aEtherConfig direct() {
  CoreLatch::aEtherConfig c;
  c.enabled = false;
  c.fallback = false;
  return c;
}

inline linkSpec tcpSpec(uint32_t serial, uint16_t port) {
  linkSpec s{};
  s.type = TCPIP;
  s.serial_num = serial;
  s.ip_address = htonl(INADDR_LOOPBACK);
  s.ip_port = port;
  return s;
}

inline aErr connectTcp(CoreLatch::Module& m, uint32_t serial, uint16_t port) {
  aErr err = m.setConfig(direct());
  if (err != aErrNone) return err;
  return m.connectFromSpec(tcpSpec(serial, port));
}

// Serial numbers for fake devices: each test its own, so that no link of an
// earlier test is shared by mistake.
inline uint32_t freshSerial() {
  static std::atomic<uint32_t> next{0x7E000001};
  return next++;
}

}  // namespace objtest
