// The object interface with sharing on (its default): a Link's direct link goes
// behind a server of its own, and discoverAndConnect reaches a device another
// process serves through that process's server.
#include <stdlib.h>

#include "CoreLatch.h"
#include "SharingSupport.h"

using namespace sharingtest;
using CoreLatch::aEtherConfig;
using CoreLatch::Module;

namespace {

linkSpec tcpSpec(uint32_t serial, uint16_t port) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.ip_address = loopback();
  spec.ip_port = port;
  return spec;
}

TEST(SharedConnection, DirectConnectGoesBehindAServerOfItsOwn) {
  Sim sim({"--serial", "5A5A0010", "--build", "4711", "--heartbeat", "0"});
  Module m(2, static_cast<unsigned char>(0));
  ASSERT_EQ(m.connectFromSpec(tcpSpec(0x5A5A0010, sim.port())), aErrNone);
  unsigned int build = 0;
  EXPECT_EQ(m.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4711u);

  aEtherConfig config;
  ASSERT_EQ(m.getConfig(&config), aErrNone);
  EXPECT_NE(config.assignedPort, 0);
  EXPECT_EQ(config.networkInterface, loopback());
  // The device is served: no direct link, but a client of the module's server.
  EXPECT_EQ(aLink_CreateTCPIP(0x5A5A0010, loopback(), sim.port()), 0);
  LinkHold other(aLink_CreateClient(config.networkInterface, config.assignedPort, 0));
  ASSERT_NE(other, 0);
  put(other, 6, {0x17, 0x77});
  PacketPtr reply = next(other);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{0x17, 0x77}));

  const size_t mark = sim.proc().lineCount();
  EXPECT_EQ(m.disconnect(), aErrNone);
  // The other client still holds nothing of the device link: it closes.
  EXPECT_GE(sim.proc().waitForLine("close tcp", 10000, mark), 0);
}

TEST(SharedConnection, ModuleThroughARouterBecomesAClientOfItsServer) {
  Sim sim({"--serial", "5A5A0011", "--heartbeat", "0"});
  Module router(2, static_cast<unsigned char>(0));
  ASSERT_EQ(router.connectFromSpec(tcpSpec(0x5A5A0011, sim.port())), aErrNone);
  Module behind(6, false, 0);  // the device itself, at its module address
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  linkSpec spec{};
  ASSERT_EQ(behind.getLinkSpecifier(&spec), aErrNone);
  aEtherConfig config;
  router.getConfig(&config);
  EXPECT_EQ(spec.type, AETHER);
  EXPECT_EQ(spec.ip_port, config.assignedPort);
  unsigned int build = 0;
  EXPECT_EQ(behind.getBuild(&build), aErrNone);
  // The device stays up while either holds it.
  EXPECT_EQ(router.disconnect(), aErrNone);
  EXPECT_EQ(behind.getBuild(&build), aErrNone);
}

// A device on the simulated USB bus that corelatch-serve holds: its direct open
// fails, and discoverAndConnect finds the server that process publishes.
TEST(SharedConnection, DiscoverAndConnectFallsBackToAServerAnotherProcessPublishes) {
  cltest::TempDir dir;
  const std::string bus = dir / "bus";
  cltest::SimProcess device({"--usb-bus", bus, "--serial", "5A5A0012", "--build", "815", "--heartbeat", "0"});
  setenv("CORELATCH_USB_BUS", bus.c_str(), 1);
  Serve serve({"--serial", "5A5A0012", "--usb"});

  Module direct(2, static_cast<unsigned char>(0));
  aEtherConfig noFallback;
  noFallback.fallback = false;
  ASSERT_EQ(direct.setConfig(noFallback), aErrNone);
  EXPECT_EQ(direct.discoverAndConnect(USB, 0x5A5A0012), aErrConnection);

  Module shared(2, static_cast<unsigned char>(0));
  ASSERT_EQ(shared.discoverAndConnect(USB, 0x5A5A0012), aErrNone);
  linkSpec spec{};
  ASSERT_EQ(shared.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, AETHER_USB);
  EXPECT_EQ(spec.ip_port, serve.port());
  unsigned int build = 0;
  EXPECT_EQ(shared.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 815u);
  shared.disconnect();
  unsetenv("CORELATCH_USB_BUS");
}

}  // namespace
