// Sharing servers in the test network: one on the other host, serving there
// with --listen, is found by a network search from this host and drives its
// device across the network; a local-only one there is not found from here.
#include <arpa/inet.h>

#include "NetLab.h"
#include "TestSupport.h"
#include "aDiscovery.h"
#include "aLink.h"

namespace {

using netlab::address;

// corelatch-serve on the other host, serving the simulator there.
struct FarServer {
  std::unique_ptr<cltest::ChildProcess> proc;
  uint16_t port = 0;
  FarServer(const std::string& serial, uint16_t simPort, bool listen) {
    std::vector<std::string> cmd{cltest::binPath("corelatch-serve"), "--serial", serial, "--tcp",
                                 "127.0.0.1:" + std::to_string(simPort)};
    if (listen) cmd.insert(cmd.end(), {"--listen", netlab::kOtherHost});
    cmd = netlab::onOtherHost(cltest::withZeroMqSuppressions(cmd));
    std::string path = cmd.front();
    cmd.erase(cmd.begin());
    proc = std::make_unique<cltest::ChildProcess>(path, cmd);
    int at = proc->waitForLine("serving ", 15000);
    if (at < 0) throw std::runtime_error("corelatch-serve did not start on the other host");
    const std::string line = proc->lines()[static_cast<size_t>(at)];
    port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(' ') + 1)));
  }
};

TEST(SharingServerBeacon, NetworkServerOnAnotherHostIsFoundAndServes) {
  NETLAB_REQUIRED();
  netlab::Sim device({"--tcp", "0", "--serial", "5A5A0001", "--model", "19", "--heartbeat", "0"}, true);
  FarServer server("5A5A0001", device.port(), true);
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
  FarServer server("5A5A0002", device.port(), false);
  linkSpec* found = aDiscovery_FindModule(AETHER, 0x5A5A0002, address(netlab::kHere));
  EXPECT_EQ(found, nullptr);
  aLinkSpec_Destroy(&found);
}

}  // namespace
