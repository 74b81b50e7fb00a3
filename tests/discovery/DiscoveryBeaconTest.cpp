// The beacon search: this host only (the library's loopback beacon) and on a
// network interface (CZMQ's beacon) against simulators that announce as
// link-sharing servers do, plus hand-made announcements for what a simulator
// does not send.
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

std::vector<std::string> server(const char* bind, const char* serial) {
  return {"--tcp",   "0",  "--bind",   bind, "--announce",  "--serial", serial,
          "--model", "19", "--module", "6",  "--heartbeat", "0"};
}

linkSpec announced(uint32_t serial, const char* address, uint16_t port) {
  linkSpec s{};
  s.type = AETHER;
  s.serial_num = serial;
  s.module = 6;
  s.model = 19;
  s.ip_address = netlab::address(address);
  s.ip_port = port;
  return s;
}

// Whether the simulator's trace shows n announcements (it may lag behind them).
bool announcedTimes(Sim& sim, int n) {
  int at = -1;
  for (int i = 0; i < n; ++i)
    if ((at = sim.proc().waitForLine("announce", 5000, static_cast<size_t>(at + 1))) < 0) return false;
  return true;
}

// Sends announcements to the loopback broadcast address every 100 ms while it lives.
class Announcer {
 public:
  explicit Announcer(std::vector<linkSpec> specs) : specs_(std::move(specs)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Announcer() {
    stop_ = true;
    thread_.join();
  }
  int rounds() const { return rounds_; }

 private:
  void run() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aDISCOVERY_BEACON_PORT);
    to.sin_addr.s_addr = netlab::address("127.255.255.255");
    while (!stop_) {
      for (const linkSpec& s : specs_) sendto(fd, &s, sizeof s, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++rounds_;
      usleep(100 * 1000);
    }
    close(fd);
  }
  std::vector<linkSpec> specs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST(BeaconDiscovery, LocalSearchFindsEveryServerOnThisHostOnce) {
  NETLAB_REQUIRED();
  Sim a(server("127.0.0.1", "11111111"));
  Sim b(server("127.0.0.1", "22222222"));
  const std::string before = zBeaconInterface_get();
  Collected c;
  EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(collect, &c, 0), 2);
  ASSERT_EQ(c.specs.size(), 2u);
  // Each announced many times during the search, and reached the callback once.
  EXPECT_TRUE(announcedTimes(a, 10));
  EXPECT_TRUE(announcedTimes(b, 10));
  for (auto [sim, serial] : {std::pair<Sim*, uint32_t>{&a, 0x11111111}, {&b, 0x22222222}}) {
    const linkSpec* s = disctest::withSerial(c.specs, serial);
    ASSERT_NE(s, nullptr);
    linkSpec want = announced(serial, "127.0.0.1", sim->port());
    EXPECT_EQ(memcmp(s, &want, sizeof want), 0);
  }
  // The setting is back as it was, and free.
  EXPECT_EQ(before, zBeaconInterface_get());
  EXPECT_TRUE(disctest::finishes([] {
    zBeaconInterface_getAndLock();
    zBeaconInterface_unlock();
  }));
}

TEST(BeaconDiscovery, LocalSearchPassesOverOtherHostsAndRepeats) {
  NETLAB_REQUIRED();
  Announcer sender({announced(0x11111111, netlab::kOtherHost, 9000), announced(0x22222222, "127.0.0.1", 9001),
                    announced(0x22222222, "127.0.0.1", 9002)});
  Collected c;
  for (uint32_t local : {0u, htonl(INADDR_LOOPBACK)}) {
    c.specs.clear();
    EXPECT_EQ(aDiscovery_EnumerateModules(AETHER_TCPIP, collect, &c, local), 2);
    ASSERT_EQ(c.specs.size(), 2u);
    EXPECT_EQ(c.specs[0].ip_port + c.specs[1].ip_port, 9001u + 9002u);
    EXPECT_EQ(disctest::countSerial(c.specs, 0x11111111), 0u);
  }
  EXPECT_GE(sender.rounds(), 10);
}

TEST(BeaconDiscovery, NetworkSearchFindsAServerOnAnotherHost) {
  NETLAB_REQUIRED();
  Sim far(server(netlab::kOtherHost, "33333333"), true);
  Collected c;
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &c, netlab::address(netlab::kHere)), 1);
  ASSERT_EQ(c.specs.size(), 1u);
  linkSpec want = announced(0x33333333, netlab::kOtherHost, far.port());
  EXPECT_EQ(memcmp(&c.specs[0], &want, sizeof want), 0);
  EXPECT_TRUE(announcedTimes(far, 10));
  // This host only: the other host's server is not seen.
  c.specs.clear();
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &c, 0), 0);
  EXPECT_TRUE(c.specs.empty());
}

TEST(BeaconDiscovery, FindModuleCopiesTheServerAskedFor) {
  NETLAB_REQUIRED();
  Sim a(server("127.0.0.1", "11111111"));
  linkSpec* found = aDiscovery_FindModule(AETHER, 0x11111111, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ip_port, a.port());
  aLinkSpec_Destroy(&found);
}

TEST(BeaconDiscovery, FindModuleOfAnAbsentServerWaitsOutTheSearch) {
  NETLAB_REQUIRED();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_FindModule(AETHER, 0x0BADBEEF, 0), nullptr);
  // 22 receive attempts of 100 ms, none cut short.
  EXPECT_GE(disctest::secondsSince(start), 2.1);
}

// Announcements of ever new servers end the search at its number of answers.
TEST(BeaconDiscovery, AFloodOfNewServersEndsTheSearchAtItsNumberOfAnswers) {
  NETLAB_REQUIRED();
  std::vector<linkSpec> servers;
  for (uint32_t i = 0; i < aDISCOVERY_MAX_ANSWERS + 45; ++i)
    servers.push_back(announced(0x60000000 + i, "127.0.0.1", static_cast<uint16_t>(10000 + i)));
  Announcer flood(servers);
  Collected c;
  EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(collect, &c, 0), aDISCOVERY_MAX_ANSWERS);
  EXPECT_EQ(c.specs.size(), static_cast<size_t>(aDISCOVERY_MAX_ANSWERS));
  for (const linkSpec& s : c.specs) EXPECT_EQ(disctest::countSerial(c.specs, s.serial_num), 1u);
}

TEST(BeaconDiscovery, CallbackAnsweringZeroEndsTheSearch) {
  NETLAB_REQUIRED();
  Sim a(server("127.0.0.1", "11111111"));
  Sim b(server("127.0.0.1", "22222222"));
  Collected c;
  c.stopAfter = 1;
  c.markFound = false;
  EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(collect, &c, 0), 0);
  EXPECT_EQ(c.specs.size(), 1u);
}

}  // namespace
