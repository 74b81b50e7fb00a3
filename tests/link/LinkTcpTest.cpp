// Links over TCP/IP, against the device simulator or a real device named in
// CORELATCH_TEST_TCP (tests that need the simulator's fault switches always use it).
#include "LinkTestSupport.h"

using namespace linktest;

namespace {

// Creates a TCP link straight to the simulator's loopback port, named by the serial number, for
// the tests that need the simulator's fault switches and so never use a real device.
int32_t openLink(Sim& sim, uint32_t serial = kSerial) { return aLink_CreateTCPIP(serial, loopback(), sim.port()); }

// Trace checks rest on waitFor giving the index of the matching trace line, so later counts can
// start just after it.
TEST(LinkTcp, StartSendsRouteOnAndStopSendsRouteOffLast) {
  Device dev(Device::Tcp, {"--heartbeat", "0"});
  LinkHold hold(dev.open(kSerial));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
  if (Sim* sim = dev.sim()) {
    ASSERT_GE(sim->waitFor("rx AF 01 01"), 0);
  }

  // A second start of a running link changes nothing.
  EXPECT_EQ(aLink_Start(id), aErrNone);
  uint8_t module = learnModule(id);
  ASSERT_NE(module, 0) << "no answer to a sync request";
  dev.expectSerialNumber(id, module);

  // The hold lets go first so that only this destroy runs; the destroy also zeroes the caller's
  // id, as the next check shows.
  id = hold.release();
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_EQ(id, 0);
  if (Sim* sim = dev.sim()) {
    int off = sim->waitFor("rx AF 01 00");
    ASSERT_GE(off, 0);
    // One route-on in all shows that the second aLink_Start sent nothing.
    EXPECT_EQ(sim->count("rx AF 01 01"), 1u);
    // Nothing reaches the device after the route-off packet.
    ASSERT_GE(sim->waitFor("close tcp"), off);
    // Counting from off + 1 leaves out the route-off itself, so any received packet after it fails
    // the test.
    EXPECT_EQ(sim->count("rx ", off + 1), 0u);
  }
}

TEST(LinkTcp, AnswersFromTheDevice) {
  Device dev(Device::Tcp, {"--serial", "1A2B3C4D", "--build", "4711", "--heartbeat", "0"});
  LinkHold hold(dev.open(0x1A2B3C4D));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  uint8_t module = learnModule(id);
  ASSERT_NE(module, 0);
  dev.expectSerialNumber(id, module);

  // The build reply carries six bytes, the build number big-endian in bytes 2 to 5: 4711 arrives
  // as 00 00 12 67 and is put together as 0x1267.
  PacketPtr build = request(id, {0x49, 0xFF}, Match{module, {0x49, 0xFF}, 6});
  ASSERT_TRUE(build);
  // Only the simulator was told its build, so a real device's number is not compared.
  if (dev.sim()) {
    EXPECT_EQ((uint32_t(build->data[2]) << 24) | (build->data[3] << 16) | (build->data[4] << 8) | build->data[5],
              4711u);
  }

  // Command byte 0x17 followed by 1 to 27 makes 28 bytes; the reply must match in size and in
  // every byte.
  std::vector<uint8_t> echo{0x17};
  for (uint8_t i = 1; i <= 27; ++i) echo.push_back(i);
  PacketPtr back = request(id, echo, Match{module, {0x17}, 28});
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<uint8_t>(back->data, back->data + 28), echo);
}

TEST(LinkTcp, AwaitWithTheLongestTimeoutStillReturnsTheReply) {
  Device dev(Device::Tcp, {"--heartbeat", "0"});
  LinkHold hold(dev.open(kSerial));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  uint8_t module = learnModule(id);
  ASSERT_NE(module, 0);
  Match match{module, {0x49, 0xFF}, 6};
  put(id, module, {0x49, 0xFF});
  // The largest uint32 timeout; the test passes only if this wait still ends with the reply and
  // not empty.
  PacketPtr reply = own(aLink_AwaitFirst(id, matchFilter, &match, 0xFFFFFFFFu));
  EXPECT_TRUE(reply);
}

TEST(LinkTcp, HeartbeatsAreAnsweredAndNeverQueued) {
  Device dev(Device::Tcp, {"--heartbeat", "50"});
  LinkHold hold(dev.open(kSerial));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  if (Sim* sim = dev.sim()) {
    // Each wait starts after the previous hit, so three separate answered heartbeats are needed.
    for (int i = 0, from = 0; i < 3; ++i) {
      int seen = sim->waitFor("hb-ok", from);
      ASSERT_GE(seen, 0) << "heartbeat " << i << " not answered";
      from = seen + 1;
    }
    EXPECT_EQ(sim->count("hb-bad"), 0u);
  } else {
    // A real device sends at its own pace, so only a fixed wait is possible before the queue is
    // read.
    aTime_MSSleep(3000);  // a real device's heartbeats come at its own pace
  }
  int queued = 0, heartbeats = 0;
  for (aPacket* p; (p = aLink_GetPacket(id)) != nullptr; aPacket_Destroy(&p)) {
    ++queued;
    // A heartbeat is recognised as a two-byte packet whose first byte is 0.
    if (p->dataSize == 2 && p->data[0] == 0) ++heartbeats;
  }
  EXPECT_EQ(heartbeats, 0) << "a heartbeat reached the incoming queue";
  // Only the simulator is known to send nothing else unsolicited, so the queue must be empty only
  // against it.
  if (dev.sim()) {
    EXPECT_EQ(queued, 0);
  }
  EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
}

TEST(LinkTcp, RequestedSyncEndsRunningAgain) {
  Device dev(Device::Tcp, {"--heartbeat", "0"});
  LinkHold hold(dev.open(kSerial));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  uint8_t module = learnModule(id);
  ASSERT_NE(module, 0);
  size_t from = dev.sim() ? dev.sim()->mark() : 0;
  // The sync is asked for on the link record, not the id; the link must come back to running and
  // still answer.
  aLink_RequestSync(sLookupLinkByID(id).get());
  EXPECT_TRUE(waitForStatus(id, kLinkRunning));
  if (Sim* sim = dev.sim()) {
    EXPECT_TRUE(sim->seen("rx AD 00", 2, from));
  }
  dev.expectSerialNumber(id, module);
}

// Counts the packets the filter took; atomic because the filter runs on link threads while the
// test reads the count.
struct Taker {
  std::atomic<int> taken{0};
};
// Returning 1 takes every packet, heartbeats included.
uint8_t takeAll(const aPacket*, void* ref) {
  ++static_cast<Taker*>(ref)->taken;
  return 1;
}

// With every packet taken, heartbeats reach no answer: the simulator reports a missed one, no
// answered one follows it, and nothing is queued.
TEST(LinkTcp, UserFilterThatTakesEverythingSuppressesHeartbeatAnswers) {
  Sim sim({"--tcp", "0", "--heartbeat", "50"});
  LinkHold hold(openLink(sim));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  Taker taker;
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeAll, &taker), aErrNone);
  size_t from = sim.mark();
  ASSERT_GE(sim.waitFor("hb-missed", from), 0);
  EXPECT_GE(taker.taken.load(), 1);
  EXPECT_EQ(sim.count("hb-ok", sim.waitFor("hb-missed", from) + 1), 0u);
  aPacket* queued = aLink_GetPacket(id);
  EXPECT_EQ(queued, nullptr);
  aPacket_Destroy(&queued);
}

TEST(LinkTcp, ResynchronisesAfterGarbage) {
  Sim sim({"--tcp", "0", "--heartbeat", "0", "--garbage", "57", "--seed", "7"});
  LinkHold hold(openLink(sim));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  EXPECT_EQ(readSerialNumber(id), kSerial);
  ASSERT_GE(sim.waitFor("garbage"), 0);
  EXPECT_TRUE(sim.seen("rx AD 00", 2)) << "the link never asked the device to resync";
  EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
  // Once in step again every request is answered at once.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(readSerialNumber(id, 1), kSerial);
}

TEST(LinkTcp, ResynchronisesAfterCorruptReplies) {
  Sim sim({"--tcp", "0", "--heartbeat", "0", "--corrupt-every", "7"});
  LinkHold hold(openLink(sim));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(readSerialNumber(id), kSerial) << "request " << i;
  EXPECT_TRUE(sim.seen("corrupt", 1));
  EXPECT_TRUE(sim.seen("rx AD 00", 2));
}

TEST(LinkTcp, ReconnectsAndResynchronisesAfterTheDeviceResetsTheConnection) {
  // The simulator drops the connection after two requests; the link must reconnect (two accepts)
  // and resync.
  Sim sim({"--tcp", "0", "--heartbeat", "0", "--close-after", "2", "--garbage", "9"});
  LinkHold hold(openLink(sim));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  put(id, kModule, {0x03, 0x49, 0x20});
  ASSERT_GE(sim.waitFor("close tcp close-after"), 0);
  EXPECT_EQ(readSerialNumber(id), kSerial);
  EXPECT_EQ(sim.count("accept tcp"), 2u);
  EXPECT_TRUE(sim.seen("rx AD 00", 2));
  EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
}

// An orderly close must show as an I/O error status; the next request's write then reconnects and
// the link runs again.
TEST(LinkTcp, DeviceClosingInOrderShowsAsAnErrorAndAWriteReconnects) {
  Sim sim({"--tcp", "0", "--heartbeat", "0", "--close-after", "2", "--close-in-order"});
  LinkHold hold(openLink(sim));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  put(id, kModule, {0x03, 0x49, 0x20});
  ASSERT_GE(sim.waitFor("close tcp close-after"), 0);
  // The link must not go on claiming to run on a connection that is gone.
  EXPECT_TRUE(waitForStatus(id, kLinkIOError)) << "status " << aLink_GetStatus(id);
  EXPECT_EQ(readSerialNumber(id), kSerial);
  EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
}

TEST(LinkTcp, TwoCreatesShareOneLinkUntilTheSecondDestroy) {
  Device dev(Device::Tcp, {"--heartbeat", "0"});
  LinkHold hold(dev.open(kSerial));
  int32_t first = hold;
  ASSERT_NE(first, 0);
  uint8_t module = learnModule(first);
  ASSERT_NE(module, 0);
  // The address and port are not compared: the serial number names the link.
  int32_t second = aLink_CreateTCPIP(kSerial, loopback(), 1);
  EXPECT_EQ(second, first);
  int32_t keep = second;
  // Released so that both creates are matched by the explicit destroys below.
  hold.release();

  // The first destroy leaves the link running and sends no route-off; only the second ends the
  // link.
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(aLink_GetStatus(keep), kLinkRunning);
  dev.expectSerialNumber(keep, module);
  if (Sim* sim = dev.sim()) {
    EXPECT_EQ(sim->count("accept tcp"), 1u);
    EXPECT_EQ(sim->count("rx AF 01 00"), 0u);
  }

  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_GetStatus(keep), kLinkNoStream);
  if (Sim* sim = dev.sim()) {
    EXPECT_GE(sim->waitFor("rx AF 01 00"), 0);
  }
  // A third destroy finds no link: aErrParam, and the id is still zeroed.
  EXPECT_EQ(aLink_Destroy(&keep), aErrParam);
  EXPECT_EQ(keep, 0);
}

TEST(LinkTcp, ServedLinkIsNotReusedByADirectCreate) {
  Device dev(Device::Tcp, {"--heartbeat", "0"});
  LinkHold hold(dev.open(kSerial));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  LinkRef entry = sLookupEntryByID(id);
  ASSERT_NE(entry, nullptr);
  int marker = 0;
  // A non-null server marks the entry as served, and a direct create for the same serial then
  // returns 0.
  entry->server = &marker;
  EXPECT_EQ(dev.open(kSerial), 0);
  // Cleared again before the hold destroys the link at the end of the test.
  entry->server = nullptr;
}

TEST(LinkTcp, ResetReconnectsToTheSamePlaceAndDropsTheUserFilter) {
  Device dev(Device::Tcp, {"--heartbeat", "0"});
  LinkHold hold(dev.open(kSerial));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  uint8_t module = learnModule(id);
  ASSERT_NE(module, 0);
  Taker taker;
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeAll, &taker), aErrNone);
  put(id, module, {0x03, 0x49, 0x20});
  for (int i = 0; i < 500 && taker.taken.load() == 0; ++i) aTime_MSSleep(10);
  ASSERT_GE(taker.taken.load(), 1) << "the filter saw no reply";

  size_t before = dev.sim() ? dev.sim()->mark() : 0;
  ASSERT_EQ(aLink_Reset(id), aErrNone);
  // The count is taken after the reset; any packet the filter takes later would raise it.
  int takenAtReset = taker.taken.load();
  if (Sim* sim = dev.sim()) {
    int reconnected = sim->waitFor("accept tcp", before);
    ASSERT_GE(reconnected, 0);
    EXPECT_GE(sim->waitFor("rx AF 01 01", reconnected), 0);
  }
  // The reply reaches the queue: the new connection goes to the same device and
  // no filter takes it any more.
  dev.expectSerialNumber(id, module);
  EXPECT_EQ(taker.taken.load(), takenAtReset) << "the filter survived the reset";
}

TEST(LinkTcp, CreateFailsWithoutADeviceAndLeavesNoEntry) {
  // The simulator is gone when its scope ends, so its port is known but nothing listens on it.
  uint16_t port;
  {
    Sim sim({"--tcp", "0"});
    port = sim.port();
  }
  EXPECT_EQ(aLink_CreateTCPIP(0x12345678, loopback(), port), 0);
  // A failed create must leave no entry under the serial number.
  EXPECT_EQ(sLookupEntryByIdent(0x12345678, TCPIP), nullptr);
}

}  // namespace
