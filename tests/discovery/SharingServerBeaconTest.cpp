// Sharing servers in the test network: one on the other host, serving there
// with --listen, is found by a network search from this host and drives its
// device across the network; a local-only one there is not found from here;
// a local-only one here answers probes of this host only.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "NetLab.h"
#include "TestSupport.h"
#include "aDiscovery.h"
#include "aLink.h"

namespace {

using netlab::address;

// corelatch-serve serving the simulator on the same host: the other one, or
// with onOtherHost false this one.
struct ServeProcess {
  std::unique_ptr<cltest::ChildProcess> proc;
  uint16_t port = 0;
  ServeProcess(const std::string& serial, uint16_t simPort, bool listen, bool onOtherHost = true) {
    std::vector<std::string> cmd{cltest::binPath("corelatch-serve"), "--serial", serial, "--tcp",
                                 "127.0.0.1:" + std::to_string(simPort)};
    if (listen) cmd.insert(cmd.end(), {"--listen", netlab::kOtherHost});
    cmd = cltest::withZeroMqSuppressions(cmd);
    if (onOtherHost) cmd = netlab::onOtherHost(cmd);
    std::string path = cmd.front();
    cmd.erase(cmd.begin());
    proc = std::make_unique<cltest::ChildProcess>(path, cmd);
    int at = proc->waitForLine("serving ", 15000);
    if (at < 0) throw std::runtime_error("corelatch-serve did not start");
    const std::string line = proc->lines()[static_cast<size_t>(at)];
    port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(' ') + 1)));
  }
};

TEST(SharingServerBeacon, NetworkServerOnAnotherHostIsFoundAndServes) {
  NETLAB_REQUIRED();
  netlab::Sim device({"--tcp", "0", "--serial", "5A5A0001", "--model", "19", "--heartbeat", "0"}, true);
  ServeProcess server("5A5A0001", device.port(), true);
  EXPECT_GE(server.proc->waitForLine("warning: anyone who can reach " + std::string(netlab::kOtherHost), 1000), 0);

  linkSpec* found = aDiscovery_FindModule(AETHER, 0x5A5A0001, address(netlab::kHere));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, AETHER_TCPIP);
  EXPECT_EQ(found->ip_address, address(netlab::kOtherHost));
  EXPECT_EQ(found->ip_port, server.port);
  EXPECT_EQ(found->model, 19u);
  EXPECT_EQ(found->module, 6u);

  int32_t client = aLink_CreateClient(found->ip_address, found->ip_port, 0);
  aLinkSpec_Destroy(&found);
  ASSERT_NE(client, 0);
  const uint8_t get[] = {0x03, 0x49, 0x20};
  aPacket* request = aPacket_CreateWithData(6, sizeof get, get);
  aLink_PutPacket(client, request);
  aPacket_Destroy(&request);
  aPacket* reply = aLink_AwaitPacket(client, 5000);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->dataSize, 7);
  EXPECT_EQ(reply->data[3], 0x5A);
  EXPECT_EQ(reply->data[6], 0x01);
  aPacket_Destroy(&reply);
  aLink_Destroy(&client);
}

TEST(SharingServerBeacon, LocalOnlyServerOnAnotherHostIsNotFoundFromHere) {
  NETLAB_REQUIRED();
  netlab::Sim device({"--tcp", "0", "--serial", "5A5A0002", "--heartbeat", "0"}, true);
  ServeProcess server("5A5A0002", device.port(), false);
  linkSpec* found = aDiscovery_FindModule(AETHER, 0x5A5A0002, address(netlab::kHere));
  EXPECT_EQ(found, nullptr);
  aLinkSpec_Destroy(&found);
}

// Every beacon datagram on this host's loopback: it binds what the loopback
// beacons bind, and like them gets every datagram sent there.
class LoopbackBeacons {
 public:
  struct Datagram {
    std::string from;
    std::string content;
  };
  LoopbackBeacons() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(aDISCOVERY_BEACON_PORT);
    at.sin_addr.s_addr = address("127.255.255.255");
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("cannot bind the loopback beacon port");
  }
  ~LoopbackBeacons() { close(fd_); }
  // What arrives within ms.
  std::vector<Datagram> listen(int ms) {
    std::vector<Datagram> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      char buffer[512];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      got.push_back({text, std::string(buffer, static_cast<size_t>(n))});
    }
    return got;
  }

 private:
  int fd_ = -1;
};

size_t count(const std::vector<LoopbackBeacons::Datagram>& got, const std::string& from, size_t size) {
  return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const LoopbackBeacons::Datagram& d) {
    return d.from == from && d.content.size() == size;
  }));
}

const std::string kProbe = aDISCOVERY_BEACON_PROBE;

// A probe that really comes from another address reaches the local-only
// server's beacon (the witness beside it sees it) and gets no announcement;
// the same probe from this host does, once the hold-off the foreign probes
// started (2 s after the last) is over.
TEST(SharingServerBeacon, LocalOnlyServerAnswersOnlyProbesOfItsOwnHost) {
  NETLAB_REQUIRED();
  ASSERT_EQ(netlab::acceptLoopbackFromOtherHost(), "");
  netlab::Sim device({"--tcp", "0", "--serial", "5A5A0003", "--model", "19", "--heartbeat", "0"});
  LoopbackBeacons heard;
  ServeProcess server("5A5A0003", device.port(), false, false);

  std::vector<LoopbackBeacons::Datagram> got;
  for (int i = 0; i < 10; ++i) {  // every 100 ms, as a search sends them
    ASSERT_EQ(netlab::sendFromOtherHost(netlab::kOtherHost, "127.255.255.255", aDISCOVERY_BEACON_PORT, kProbe), "");
    for (auto& d : heard.listen(100)) got.push_back(d);
  }
  for (auto& d : heard.listen(1000)) got.push_back(d);
  EXPECT_EQ(count(got, netlab::kOtherHost, kProbe.size()), 10u) << "the foreign probes reached this host's beacons";
  EXPECT_EQ(count(got, "127.0.0.1", sizeof(linkSpec)), 0u) << "an announcement to a foreign probe";

  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = address("127.0.0.1");
  ASSERT_EQ(setsockopt(probe, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  ASSERT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&here), sizeof here), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(aDISCOVERY_BEACON_PORT);
  to.sin_addr.s_addr = address("127.255.255.255");
  // Probes every 100 ms, as a search sends them, for up to 6 s.
  std::vector<LoopbackBeacons::Datagram> answers;
  for (int i = 0; i < 60 && answers.empty(); ++i) {
    sendto(probe, kProbe.data(), kProbe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    for (auto& d : heard.listen(100))
      if (d.content.size() == sizeof(linkSpec)) answers.push_back(d);
  }
  close(probe);
  ASSERT_FALSE(answers.empty()) << "no announcement to a probe of this host";
  EXPECT_EQ(answers[0].from, "127.0.0.1");
  linkSpec spec{};
  memcpy(&spec, answers[0].content.data(), sizeof spec);
  EXPECT_EQ(spec.type, AETHER_TCPIP);
  EXPECT_EQ(spec.serial_num, 0x5A5A0003u);
  EXPECT_EQ(spec.ip_address, address("127.0.0.1"));
  EXPECT_EQ(spec.ip_port, server.port);
  EXPECT_EQ(spec.model, 19u);
}

}  // namespace
