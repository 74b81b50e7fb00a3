// The discovery tests' own small network. Discovery sends multicast and
// broadcast, which must never reach the machine's real interfaces, so the test
// program moves itself into a network namespace of its own before any test
// runs (main.cpp) and builds there:
//   this host:     lo up, veth "cl-a" with 10.213.0.1/24
//   another host:  a second namespace holding the veth's other end "cl-b" with
//                  10.213.0.2/24 and 10.213.0.3/24, lo up
// Programs run on the other host through nsenter. Making namespaces needs root;
// without it the tests that send are skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimProcess.h"

namespace netlab {

constexpr const char* kHere = "10.213.0.1";
constexpr const char* kOtherHost = "10.213.0.2";
constexpr const char* kOtherHost2 = "10.213.0.3";

// Builds the network; call once, first thing in main, before any thread starts.
void setUp();
// The main of a test program that runs in the network: builds it (unless the
// tests are only listed) and runs the tests.
int runTests(int argc, char** argv);
// Empty when the network is there, else why not.
const std::string& unavailable();
// The command, run on the other host (through nsenter).
std::vector<std::string> onOtherHost(std::vector<std::string> command);
// Network-order value of a dotted address.
uint32_t address(const char* dotted);
// Lets datagrams for 127.0.0.0/8 that come in on this host's veth through, as
// they would from a peer that puts such an address on the wire; "" or why not.
std::string acceptLoopbackFromOtherHost();
// Puts one UDP datagram on the wire of the other host's veth end as a raw
// frame to every station: source `from` (port 8585), destination `to` and
// `port`, whatever routes either host has. "" or why not.
std::string sendFromOtherHost(const char* from, const char* to, uint16_t port, const std::string& payload);

// corelatch-sim with --trace, here or on the other host; knows its TCP port.
class Sim : public cltest::SimProcess {
 public:
  Sim(std::vector<std::string> args, bool onOtherHost = false);
};

}  // namespace netlab

#define NETLAB_REQUIRED()                                                      \
  do {                                                                         \
    if (!netlab::unavailable().empty()) GTEST_SKIP() << netlab::unavailable(); \
  } while (0)
