// The TCP/IP search against simulators that answer the multicast request, on
// this host's veth and on the other host of the test network.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "DiscoveryTestSupport.h"
#include "NetLab.h"

using disctest::collect;
using disctest::Collected;
using netlab::Sim;

namespace {

std::vector<std::string> device(const char* bind, const char* serial, const char* model, const char* module) {
  return {"--tcp",   "0",   "--bind",   bind,   "--discovery", "--serial", serial,
          "--model", model, "--module", module, "--heartbeat", "0"};
}

TEST(TcpIpDiscovery, EverySimulatorOnceWithItsAddressAndPort) {
  NETLAB_REQUIRED();
  Sim far1(device(netlab::kOtherHost, "11111111", "19", "6"), true);
  Sim far2(device(netlab::kOtherHost2, "22222222", "20", "8"), true);
  Sim near(device(netlab::kHere, "33333333", "21", "10"));
  // 0 and 127.0.0.1 both mean every interface; the named interface reaches the same.
  for (uint32_t through : {0u, htonl(INADDR_LOOPBACK), netlab::address(netlab::kHere)}) {
    Collected c;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &c, through), 3) << through;
    struct Want {
      uint32_t serial, model, module;
      const char* address;
      uint16_t port;
    } wants[] = {{0x11111111, 19, 6, netlab::kOtherHost, far1.port()},
                 {0x22222222, 20, 8, netlab::kOtherHost2, far2.port()},
                 {0x33333333, 21, 10, netlab::kHere, near.port()}};
    for (const Want& w : wants) {
      EXPECT_EQ(disctest::countSerial(c.specs, w.serial), 1u) << std::hex << w.serial;
      const linkSpec* s = disctest::withSerial(c.specs, w.serial);
      if (!s) continue;
      linkSpec want{};
      want.type = TCPIP;
      want.serial_num = want.router_serial_num = w.serial;
      want.module = want.router = w.module;
      want.model = w.model;
      want.ip_address = netlab::address(w.address);
      want.ip_port = w.port;
      EXPECT_EQ(memcmp(s, &want, sizeof want), 0) << std::hex << w.serial;
    }
  }
}

TEST(TcpIpDiscovery, CallbackAnsweringZeroStopsAtTheFirst) {
  NETLAB_REQUIRED();
  Sim far1(device(netlab::kOtherHost, "11111111", "19", "6"), true);
  Sim far2(device(netlab::kOtherHost2, "22222222", "20", "8"), true);
  Collected c;
  c.stopAfter = 1;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &c, 0), 1);
  EXPECT_EQ(c.specs.size(), 1u);
}

TEST(TcpIpDiscovery, FindModuleTakesTheOneAskedForAndWaitsOutTheSearchForAnAbsentOne) {
  NETLAB_REQUIRED();
  Sim far1(device(netlab::kOtherHost, "11111111", "19", "6"), true);
  Sim far2(device(netlab::kOtherHost2, "22222222", "20", "8"), true);
  linkSpec* found = aDiscovery_FindModule(TCPIP, 0x22222222, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ip_address, netlab::address(netlab::kOtherHost2));
  EXPECT_EQ(found->ip_port, far2.port());
  aLinkSpec_Destroy(&found);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0BADBEEF, 0), nullptr);
  // Not given up early: the replies were waited for to the end.
  EXPECT_GE(disctest::secondsSince(start), 1.9);
  // Both searches reached the other device; its trace lags its replies.
  EXPECT_TRUE(far1.proc().waitForLines("discovery-reply", 2, 10000));
}

TEST(TcpIpDiscovery, AnInterfaceThisHostLacksFindsNothing) {
  NETLAB_REQUIRED();
  Sim far(device(netlab::kOtherHost, "11111111", "19", "6"), true);
  // No request can leave through an address this host does not have.
  Collected c;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &c, netlab::address("10.213.9.9")), 0);
  EXPECT_TRUE(c.specs.empty());
  EXPECT_EQ(far.count("discovery-reply"), 0u);
}

}  // namespace
