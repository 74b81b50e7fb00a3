// The TCP/IP search against simulators that answer the multicast request, on
// this host's veth and on the other host of the test network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// A peer that answers the search unasked, every gapMs, until it goes: each
// reply a whole one (serial numbers from `first` up, or always `first`).
class Chatterer {
 public:
  Chatterer(uint32_t first, bool newSerials, int gapMs) {
    thread_ = std::thread([=] { run(first, newSerials, gapMs); });
  }
  ~Chatterer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(uint32_t serial, bool newSerials, int gapMs) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aDISCOVERY_REPLY_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop_) {
      uint8_t reply[aDISCOVERY_MESSAGE_SIZE] = {0, 6, 0x88, 0x13};
      for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
      reply[12] = 19;
      sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (newSerials) ++serial;
      if (gapMs == 0) usleep(1000);
      for (int waited = 0; waited < gapMs && !stop_; waited += 10) usleep(10 * 1000);
    }
    close(fd);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Replies that come faster than the wait for the next one keep a search alive
// only up to its limit: a peer that never stops answering does not hold it.
TEST(TcpIpDiscovery, APeerThatKeepsAnsweringEndsTheSearchAtItsTimeLimit) {
  NETLAB_REQUIRED();
  Chatterer peer(0x44444444, false, aDISCOVERY_REPLY_WAIT_MS / 4);
  Collected c;
  const uint8_t found = aDiscovery_EnumerateModules(TCPIP, collect, &c, 0);
  // The replies that came were all taken, each one the peer's, and the peer went on.
  EXPECT_EQ(found, c.specs.size());
  EXPECT_GE(c.specs.size(), 2u) << "the wait restarted with the replies";
  EXPECT_LT(c.specs.size(), static_cast<size_t>(aDISCOVERY_MAX_ANSWERS));
  EXPECT_EQ(disctest::countSerial(c.specs, 0x44444444), c.specs.size());
  for (const linkSpec& s : c.specs) EXPECT_EQ(s.ip_port, 0x1388u);
}

// A flood of replies from ever new devices ends the search at its number of
// answers, each of them counted.
TEST(TcpIpDiscovery, AFloodOfNewDevicesEndsTheSearchAtItsNumberOfAnswers) {
  NETLAB_REQUIRED();
  Chatterer flood(0x50000000, true, 0);
  for (bool markFound : {true, false}) {
    Collected c;
    c.markFound = markFound;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &c, 0), markFound ? aDISCOVERY_MAX_ANSWERS : 0);
    EXPECT_EQ(c.specs.size(), static_cast<size_t>(aDISCOVERY_MAX_ANSWERS));
  }
  // FindModule of a device that is not among them gives up there too.
  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0BADBEEF, 0), nullptr);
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

// The replies come to one port of the host: two searches at once from two
// threads of a program (parallel updates do this) each get all of theirs.
TEST(TcpIpDiscovery, TwoSearchesAtOnceEachFindEveryDevice) {
  NETLAB_REQUIRED();
  Sim far1(device(netlab::kOtherHost, "11111111", "19", "6"), true);
  Sim near(device(netlab::kHere, "33333333", "21", "10"));
  Collected first, second;
  std::atomic<int> firstCount{-1};
  std::thread other([&] { firstCount = aDiscovery_EnumerateModules(TCPIP, collect, &first, 0); });
  const int secondCount = aDiscovery_EnumerateModules(TCPIP, collect, &second, 0);
  other.join();
  EXPECT_EQ(firstCount, 2);
  EXPECT_EQ(secondCount, 2);
  for (const Collected* c : {&first, &second}) {
    EXPECT_EQ(disctest::countSerial(c->specs, 0x11111111), 1u);
    EXPECT_EQ(disctest::countSerial(c->specs, 0x33333333), 1u);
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
