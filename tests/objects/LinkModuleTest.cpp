// Link and Module: connect paths and their refusals, address adoption, shared
// ownership of copies, a link reached through a router module, the packet log.
#include <gtest/gtest.h>

#include <memory>

#include "ObjectsTestSupport.h"
#include "TestSupport.h"

using namespace CoreLatch;
using objtest::Bytes;
using objtest::FakeDevice;
using objtest::Packet;

namespace {

// The fake device echoes debug packets; an echo proves a link works end to end.
void echoDebug(FakeDevice& dev) {
  // The lambda holds dev by reference to stamp each reply with the device's module address. A
  // packet whose first byte is 0x17 comes back with the same bytes; any other packet gets no
  // reply.
  dev.setHandler([&dev](const Packet& p) {
    std::vector<Packet> out;
    if (!p.data.empty() && p.data[0] == 0x17) out.push_back(Packet{dev.module(), p.data});
    return out;
  });
}

// Sends command 0x17 with one data byte to module, then waits for the reply, passing the same two
// bytes and length 2 to receivePacket. Returns true only when both calls return aErrNone and the
// reply is two bytes long.
bool echoes(Link& link, uint8_t module) {
  const uint8_t data[] = {0x17, 0x42};
  if (link.sendPacket(module, 0x17, 1, data + 1) != aErrNone) return false;
  // length goes in as 2 and is read back as the reply's length; out has room for 28 bytes.
  uint8_t length = 2, out[28];
  return link.receivePacket(module, data, &length, out) == aErrNone && length == 2;
}

TEST(Connect, RefusalsBeforeAnyLinkIsOpened) {
  // The unsigned char cast selects the constructor that adopts the device's address on connect.
  // The (2, false, 0) form in AddressAdoptedOnlyInNetworkingMode keeps address 2 instead.
  Module m(2, static_cast<unsigned char>(0));
  EXPECT_EQ(m.connect(TCPIP, 0), aErrParam);
  Link link("plain");
  EXPECT_EQ(link.connect(), aErrConfiguration) << "no specifier";
  EXPECT_EQ(link.setConfig(objtest::direct()), aErrNone);
  linkSpec spec = objtest::tcpSpec(objtest::freshSerial(), 1);
  const struct {
    int32_t type;
    aErr expected;
  } cases[] = {{AETHER, aErrConfiguration}, {AETHER_USB, aErrConfiguration}, {0, aErrMode}, {9, aErrMode}};
  // Only the type changes between cases, and setLinkSpecifier keeps succeeding because the link
  // never connects. With sharing off, the AETHER types are refused with aErrConfiguration, and the
  // values 0 and 9 with aErrMode.
  for (const auto& c : cases) {
    spec.type = c.type;
    ASSERT_EQ(link.setLinkSpecifier(spec), aErrNone);
    EXPECT_EQ(link.connect(), c.expected) << c.type;
  }
  EXPECT_STREQ(link.getName(), "plain");
  EXPECT_EQ(link.getStatus(), kLinkQueueError);
  // A null output is told apart from an unconnected link. The preset 9 shows that the unconnected
  // query writes 0.
  EXPECT_EQ(link.getModuleAddress(nullptr), aErrParam);
  uint8_t address = 9;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(link.enablePacketLog("x"), aErrConfiguration);
}

// What connecting with these defaults does is the sharing suite's business.
TEST(Connect, SharingIsOnByDefault) {
  Module m(2, static_cast<unsigned char>(0));
  aEtherConfig defaults;
  // These values are read before any connect, so they are the constructor's defaults. The
  // interface is loopback, in network byte order.
  ASSERT_EQ(m.getConfig(&defaults), aErrNone);
  EXPECT_TRUE(defaults.enabled);
  EXPECT_TRUE(defaults.fallback);
  EXPECT_TRUE(defaults.localOnly);
  EXPECT_EQ(defaults.networkInterface, htonl(INADDR_LOOPBACK));
}

TEST(Connect, ConnectedLinkRefusesChangesAndASecondConnect) {
  FakeDevice dev;
  Module m(2, static_cast<unsigned char>(0));
  ASSERT_EQ(objtest::connectTcp(m, objtest::freshSerial(), dev.port()), aErrNone);
  Link* link = m.getLink();
  // Once the link is connected, each change is refused with its own code: a second connect gives
  // aErrConnection, a new config gives aErrMode, and a new specifier gives aErrBusy, whether set
  // on the link or through the module.
  EXPECT_EQ(link->connect(), aErrConnection);
  EXPECT_TRUE(link->isConnected());
  EXPECT_EQ(link->setConfig(objtest::direct()), aErrMode);
  EXPECT_EQ(link->setLinkSpecifier(objtest::tcpSpec(1, 1)), aErrBusy);
  EXPECT_EQ(m.connectFromSpec(objtest::tcpSpec(1, 1)), aErrBusy);
  linkSpec spec{};
  ASSERT_EQ(m.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.ip_port, dev.port());
  ASSERT_EQ(m.disconnect(), aErrNone);
  EXPECT_FALSE(m.isConnected());
  // The stored spec connects again.
  ASSERT_EQ(m.reconnect(), aErrNone);
  // The echo handler is installed only now. The Link pointer taken before the disconnect still
  // reaches the reconnected device.
  echoDebug(dev);
  EXPECT_TRUE(echoes(*link, 6));
}

TEST(Connect, AddressAdoptedOnlyInNetworkingMode) {
  FakeDevice dev;
  Module adopting(2, static_cast<unsigned char>(0));
  ASSERT_EQ(objtest::connectTcp(adopting, objtest::freshSerial(), dev.port()), aErrNone);
  EXPECT_EQ(adopting.getModuleAddress(), 6);
  adopting.disconnect();

  FakeDevice quiet;
  // The false form connects without asking the device, so the configured address 2 stays.
  Module fixed(2, false, 0);
  ASSERT_EQ(objtest::connectTcp(fixed, objtest::freshSerial(), quiet.port()), aErrNone);
  EXPECT_EQ(fixed.getModuleAddress(), 2);
  EXPECT_EQ(quiet.syncRequests(), 0) << "no address query without networking mode";
}

TEST(Connect, SilentDeviceKeepsTheConfiguredAddress) {
  FakeDevice dev;
  dev.answerSync(false);
  Module m(2, static_cast<unsigned char>(0));
  // When the device ignores sync requests, the connect fails with aErrNotReady after four queries
  // and the constructor's address is kept.
  EXPECT_EQ(objtest::connectTcp(m, objtest::freshSerial(), dev.port()), aErrNotReady);
  EXPECT_EQ(m.getModuleAddress(), 2);
  EXPECT_EQ(dev.syncRequests(), 4) << "four queries in all";
}

TEST(Ownership, LinkCopiesOutliveTheOriginal) {
  FakeDevice dev;
  echoDebug(dev);
  // Copy construction and assignment both take the connected link, and the original is destroyed
  // before either is used.
  auto original = std::make_unique<Link>(objtest::tcpSpec(objtest::freshSerial(), dev.port()), "first");
  ASSERT_EQ(original->setConfig(objtest::direct()), aErrNone);
  ASSERT_EQ(original->connect(), aErrNone);
  Link copy = *original;
  Link assigned("other");
  assigned = *original;
  original.reset();
  EXPECT_TRUE(copy.isConnected());
  EXPECT_STREQ(copy.getName(), "first");
  EXPECT_TRUE(echoes(copy, 6));
  // A disconnect through one copy is seen by the other: they are one link.
  assigned.disconnect();
  EXPECT_FALSE(copy.isConnected());
}

TEST(Ownership, ModuleCopiesShareAndEntitiesOutliveNothing) {
  FakeDevice dev;
  echoDebug(dev);
  auto original = std::make_unique<Module>(2, static_cast<unsigned char>(0));
  ASSERT_EQ(objtest::connectTcp(*original, objtest::freshSerial(), dev.port()), aErrNone);
  SystemClass sys;
  sys.init(original.get(), 0);
  SystemClass sysCopy = sys;
  {
    // With the original gone, this copy alone holds the connection and the adopted address 6.
    Module copy = *original;
    original.reset();
    EXPECT_EQ(copy.getModuleAddress(), 6);
    const uint8_t d = 1;
    EXPECT_EQ(copy.debug(&d, 1), aErrNone);
    EXPECT_EQ(sysCopy.getIndex(), 0);
  }
  // Every module copy is gone: the entity answers instead of reaching freed state.
  uint8_t model = 0;
  // These calls run after every Module copy has been destroyed. They return aErrResource, the same
  // as an entity that was never bound.
  EXPECT_EQ(sys.getModel(&model), aErrResource);
  EXPECT_EQ(sysCopy.callUEI(1), aErrResource);
  SystemClass unbound;
  EXPECT_EQ(unbound.getModel(&model), aErrResource);
}

TEST(Ownership, ModuleThroughARouterKeepsTheLinkWhenTheRouterGoes) {
  FakeDevice dev;
  // Answers debug echoes for any module address behind it.
  dev.setHandler([](const Packet& p) {
    std::vector<Packet> out;
    // Replies carry the request's own address, so modules behind the router, like 8 here, are
    // answered too.
    if (!p.data.empty() && p.data[0] == 0x17) out.push_back(Packet{p.address, p.data});
    return out;
  });
  auto router = std::make_unique<Module>(2, static_cast<unsigned char>(0));
  ASSERT_EQ(objtest::connectTcp(*router, objtest::freshSerial(), dev.port()), aErrNone);
  Module device(8, true, 0);
  ASSERT_EQ(device.connectThroughLinkModule(router.get()), aErrNone);
  EXPECT_EQ(device.getModuleAddress(), 8) << "the address given at construction";
  // The router is destroyed while device still holds the link it took from the router.
  router.reset();
  ASSERT_TRUE(device.isConnected());
  const uint8_t d[] = {9, 9};
  EXPECT_EQ(device.debug(d, 2), aErrNone);
  // clear drops what the first debug left, so received()[0] is the second debug's packet.
  dev.clear();
  EXPECT_EQ(device.debug(d, 2), aErrNone);
  ASSERT_FALSE(dev.received().empty());
  EXPECT_EQ(dev.received()[0].address, 8);
  // A plain Link without a spec takes the other's and holds the same link.
  Link plain("plain");
  EXPECT_EQ(plain.setConfig(objtest::direct()), aErrNone);
  // plain has no specifier of its own. After taking device's link, it still echoes for module 8
  // once device has disconnected.
  EXPECT_EQ(plain.connectThroughLinkModule(*device.getLink()), aErrNone);
  device.disconnect();
  EXPECT_TRUE(echoes(plain, 8));
  Link none("none");
  // The source link none has neither a specifier nor a connection, so the call returns
  // aErrInitialization.
  EXPECT_EQ(Link("y").connectThroughLinkModule(none), aErrInitialization);
}

TEST(PacketLog, WritesTheExchangesToTheFile) {
  FakeDevice dev;
  echoDebug(dev);
  cltest::TempDir dir;
  const std::string file = dir / "packets.log";
  Module m(2, static_cast<unsigned char>(0));
  ASSERT_EQ(objtest::connectTcp(m, objtest::freshSerial(), dev.port()), aErrNone);
  ASSERT_EQ(m.enablePacketLog(file.c_str()), aErrNone);
  const uint8_t d[] = {0xAB};
  ASSERT_EQ(m.debug(d, 1), aErrNone);
  // The logger writes on its own thread: wait (bounded) for both directions.
  std::string text;
  // Polls up to 200 times at 10 ms each, about two seconds. Each expected line is address 6, then
  // 0x2 for the two bytes that follow, then command 0x17 and data 0xAB; the echo makes both
  // directions carry the same bytes.
  for (int i = 0; i < 200; ++i) {
    text = cltest::readFile(file);
    if (text.find("< 0x6 0x2 0x17 0xAB \r\n") != std::string::npos &&
        text.find("> 0x6 0x2 0x17 0xAB \r\n") != std::string::npos)
      break;
    aTime_MSSleep(10);
  }
  ASSERT_EQ(m.disablePacketLog(), aErrNone);
  // The START line is matched with its embedded NUL. The '\0' is appended as a char because a
  // string literal would end at it.
  EXPECT_NE(text.find(std::string("6 < START") + '\0' + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("> 0x6 0x2 0x17 0xAB \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("< 0x6 0x2 0x17 0xAB \r\n"), std::string::npos) << text;
}

}  // namespace
