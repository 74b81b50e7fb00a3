/*
 * Checks the packet layer's C API: building a packet byte by byte, writing it back out as address,
 * size and data bytes, the getters that read and mask the first data bytes, and creating, copying,
 * resetting and destroying packets. It also covers the receive-side sync state machine and the
 * heartbeat answer. PacketPtr owns each packet through aPacket_Destroy. The Sync fixture gives
 * each test a packet FIFO as the outgoing queue and a fresh partial packet. syncsSent empties that
 * queue, counting the packets and failing on any that is not an empty cmdSYNC. Each table-driven
 * suite names its rows by the case's name.
 */
#include "internal/aPacketInternal.h"
#include "aPacketFifo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct PacketDeleter {
  // aPacket_Destroy takes the pointer's address so that it can clear it; here it clears only the
  // deleter's own copy.
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Serialises the packet into a 64-byte buffer, which is more than the 30 bytes of a packet holding
// 28 data bytes. The test fails if that does not succeed.
Bytes wireOf(const aPacket* p) {
  uint8_t buf[64];
  uint32_t len = 0;
  EXPECT_EQ(aPacket_GetBytes(p, buf, sizeof buf, &len), aErrNone);
  return Bytes(buf, buf + len);
}

// One assembly row: the bytes are fed in order, results holds the expected return for each byte,
// and the remaining fields give the packet's state after the last byte.
struct AddCase {
  const char* name;
  Bytes bytes;
  std::vector<aErr> results;
  bool complete;
  uint8_t address, dataSize, collected;
};

// Table rows print as their names in test listings.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class AddByte : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddByte, FollowsTheAssemblyRules) {
  const AddCase& c = GetParam();
  PacketPtr p(aPacket_Create());
  ASSERT_TRUE(p);
  ASSERT_EQ(c.bytes.size(), c.results.size());
  for (size_t i = 0; i < c.bytes.size(); i++)
    EXPECT_EQ(aPacket_AddByte(p.get(), c.bytes[i]), c.results[i]) << "byte " << i;
  EXPECT_EQ(aPacket_IsComplete(p.get()), c.complete);
  EXPECT_EQ(p->address, c.address);
  EXPECT_EQ(p->dataSize, c.dataSize);
  EXPECT_EQ(p->collected, c.collected);
}

// Address 6, size 28, the data bytes 1 to 28, and then the given number of extra 0x55 bytes past
// the end.
Bytes full28(uint8_t extra = 0) {
  Bytes b{0x06, 28};
  for (int i = 0; i < 28; i++)
    b.push_back(static_cast<uint8_t>(i + 1));
  for (int i = 0; i < extra; i++)
    b.push_back(0x55);
  return b;
}

std::vector<aErr> oks(size_t n, std::vector<aErr> tail = {}) {
  std::vector<aErr> r(n, aErrNone);
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

// Address 0 is refused at once. A size above 28 (0x1D is 29) is refused but still stored. Bytes
// past the announced size give aErrPacket, and bytes past 30 give aErrOverrun. In the last row the
// count stays at 31 after 250 more bytes, where 30 + 250 = 280 taken modulo 256 would be 24.
INSTANTIATE_TEST_SUITE_P(
    Packets, AddByte,
    ::testing::Values(
        AddCase{"ZeroLength", {0x06, 0x00}, oks(2), true, 6, 0, 2},
        AddCase{"Oversize", {0x06, 0x1D}, {aErrNone, aErrPacket}, false, 6, 29, 2},
        AddCase{"ZeroAddress", {0x00}, {aErrPacket}, false, 0, 0, 1},
        AddCase{"ThreeDataBytes", {0x08, 0x03, 0x10, 0x20, 0x30}, oks(5), true, 8, 3, 5},
        AddCase{"BeyondSize", {0x06, 0x02, 0x00, 0x01, 0x05}, oks(4, {aErrPacket}), false, 6, 2, 5},
        AddCase{"Full", full28(), oks(30), true, 6, 28, 30},
        AddCase{"ThirtyFirstByte", full28(1), oks(30, {aErrOverrun}), false, 6, 28, 31},
        // A receiver that keeps adding after an overrun must not wrap the count.
        AddCase{"KeepsAddingAfterOverrun", full28(250), oks(30, std::vector<aErr>(250, aErrOverrun)), false, 6, 28,
                31}),
    [](const ::testing::TestParamInfo<AddCase>& info) { return info.param.name; });

// The oversize size byte is stored, so the packet claims 29 data bytes. GetBytes must refuse with
// aErrPacket and leave len at its sentinel 99, and Copy must refuse too, rather than read past the
// 28-byte data.
TEST(Packet, OversizeSizeByteNeverReadsPastTheData) {
  PacketPtr p(aPacket_Create());
  Bytes b{0x06, 0x1D};
  for (int i = 0; i < 28; i++)
    b.push_back(0x11);
  for (uint8_t x : b)
    aPacket_AddByte(p.get(), x);
  uint8_t buf[64] = {};
  uint32_t len = 99;
  EXPECT_EQ(aPacket_GetBytes(p.get(), buf, sizeof buf, &len), aErrPacket);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(aPacket_Copy(p.get()), nullptr);
}

// Three data bytes need 5 output bytes (address, size, data). A 4-byte buffer gets aErrOverrun
// with nothing written, as the 0xEE fill shows. len may be null, but a null buffer or a null
// packet gives aErrParam.
TEST(Packet, GetBytesNeedsRoomForTheWholePacket) {
  const uint8_t data[3] = {1, 2, 3};
  PacketPtr p(aPacket_CreateWithData(0x06, 3, data));
  uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint32_t len = 0;
  EXPECT_EQ(aPacket_GetBytes(p.get(), small, sizeof small, &len), aErrOverrun);
  EXPECT_EQ(Bytes(small, small + 4), Bytes(4, 0xEE));
  uint8_t five[5];
  EXPECT_EQ(aPacket_GetBytes(p.get(), five, sizeof five, &len), aErrNone);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(Bytes(five, five + 5), (Bytes{0x06, 3, 1, 2, 3}));
  EXPECT_EQ(aPacket_GetBytes(p.get(), five, sizeof five, nullptr), aErrNone);
  EXPECT_EQ(aPacket_GetBytes(p.get(), nullptr, 5, &len), aErrParam);
  EXPECT_EQ(aPacket_GetBytes(nullptr, five, 5, &len), aErrParam);
}

struct GetterCase {
  const char* name;
  aErr (*getter)(const aPacket*, uint8_t*);
  uint8_t needed;  // data bytes needed
  uint8_t expected;
};

// With data C7 FF FF, cmd needs one byte and is returned whole, option needs two and keeps the low
// six bits of 0xFF (0x3F), and index needs three and keeps the low five (0x1F). Shorter packets
// get aErrPacket.
TEST(Packet, GettersMaskAndCheckLengths) {
  const uint8_t data[3] = {0xC7, 0xFF, 0xFF};
  const GetterCase cases[] = {
      {"cmd", aPacket_GetCmd, 1, 0xC7}, {"option", aPacket_GetOption, 2, 0x3F}, {"index", aPacket_GetIndex, 3, 0x1F}};
  aPacket bad{};
  for (const GetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint8_t size = 0; size <= 3; size++) {
      PacketPtr p(aPacket_CreateWithData(0x06, size, data));
      uint8_t out = 0;
      EXPECT_EQ(c.getter(p.get(), &out), size >= c.needed ? aErrNone : aErrPacket) << int(size);
      if (size >= c.needed) {
        EXPECT_EQ(out, c.expected);
      }
      EXPECT_EQ(c.getter(p.get(), nullptr), aErrParam);
    }
    uint8_t out = 0;
    EXPECT_EQ(c.getter(&bad, &out), aErrPacket);
    EXPECT_EQ(c.getter(nullptr, &out), aErrPacket);
    // A null output pointer gives aErrParam even on an invalid packet, so it is checked before the
    // packet is.
    EXPECT_EQ(c.getter(&bad, nullptr), aErrParam);
  }
}

// CreateWithData refuses 29 data bytes and refuses a null data pointer with a non-zero size. It
// accepts size 0, and that packet is complete at once.
TEST(Packet, CreateCopyResetDestroy) {
  const uint8_t data[29] = {9};
  EXPECT_EQ(aPacket_CreateWithData(6, 29, data), nullptr);
  EXPECT_EQ(aPacket_CreateWithData(6, 1, nullptr), nullptr);
  PacketPtr empty(aPacket_CreateWithData(6, 0, data));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(aPacket_IsComplete(empty.get()));
  EXPECT_EQ(wireOf(empty.get()), (Bytes{6, 0}));

  PacketPtr fresh(aPacket_Create());
  EXPECT_TRUE(aVALIDPACKET(fresh.get()));
  EXPECT_FALSE(aPacket_IsComplete(fresh.get()));
  EXPECT_EQ(fresh->collected + fresh->address + fresh->dataSize, 0);

  PacketPtr orig(aPacket_CreateWithData(8, 28, data));
  PacketPtr copy(aPacket_Copy(orig.get()));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), orig.get());
  EXPECT_EQ(wireOf(copy.get()), wireOf(orig.get()));
  EXPECT_TRUE(aPacket_IsComplete(copy.get()));

  // Reset keeps the packet valid but clears its address, size and count, so it serialises as 0 0.
  EXPECT_EQ(aPacket_Reset(copy.get()), aErrNone);
  EXPECT_TRUE(aVALIDPACKET(copy.get()));
  EXPECT_EQ(wireOf(copy.get()), (Bytes{0, 0}));
  EXPECT_EQ(copy->collected, 0);

  // A zeroed packet fails the validity check, and every call on it is refused without changing it.
  aPacket invalid{};
  EXPECT_FALSE(aVALIDPACKET(&invalid));
  EXPECT_FALSE(aVALIDPACKET(nullptr));
  EXPECT_EQ(aPacket_Copy(&invalid), nullptr);
  EXPECT_EQ(aPacket_Reset(&invalid), aErrParam);
  EXPECT_EQ(aPacket_AddByte(&invalid, 6), aErrParam);
  EXPECT_EQ(invalid.collected, 0);

  // Destroy nulls the caller's pointer, so a second call sees null and returns aErrParam.
  aPacket* raw = aPacket_Create();
  EXPECT_EQ(aPacket_Destroy(&raw), aErrNone);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(aPacket_Destroy(&raw), aErrParam);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

// The receive side: a FIFO stands in for the link's outgoing queue.
class Sync : public ::testing::Test {
 protected:
  // A queue handle of 0 means the FIFO could not be made; 0 is also the handle the no-queue test
  // passes.
  void SetUp() override {
    out = aPacketFifo_Create();
    ASSERT_NE(out, 0u);
    partial.reset(aPacket_Create());
  }
  void TearDown() override { aPacketFifo_Destroy(&out); }

  // Drains the outgoing queue; answers how many cmdSYNC packets it held (and
  // fails on anything else).
  int syncsSent() {
    int n = 0;
    while (aPacket* p = aPacketFifo_Get(out)) {
      EXPECT_EQ(wireOf(p), (Bytes{cmdSYNC, 0}));
      aPacket_Destroy(&p);
      n++;
    }
    return n;
  }

  uint64_t out = 0;
  PacketPtr partial;
  // state starts at Idle and saved at 1. Both are passed by pointer, so they carry over between
  // the bytes of one row.
  int32_t state = kSyncStateIdle;
  uint8_t saved = 1;
};

// A byte is added first so the test can see SyncStart reset the partial packet's address and
// count.
TEST_F(Sync, StartQueuesSixRequestsAndResetsThePartialPacket) {
  aPacket_AddByte(partial.get(), 0x06);
  EXPECT_EQ(aPacket_SyncStart(&state, partial.get(), out), aErrNone);
  EXPECT_EQ(state, kSyncStateByte1);
  EXPECT_EQ(partial->collected, 0);
  EXPECT_EQ(partial->address, 0);
  EXPECT_EQ(syncsSent(), 6);
}

// With queue handle 0, SyncStart fails and the state stays at Start rather than moving to Byte1.
TEST_F(Sync, StartWithoutAQueueStaysInStart) {
  EXPECT_NE(aPacket_SyncStart(&state, partial.get(), 0), aErrNone);
  EXPECT_EQ(state, kSyncStateStart);
}

struct SyncCase {
  const char* name;
  int32_t from;
  Bytes bytes;
  int32_t state;   // after the last byte
  bool done;       // last byte ended the sync
  int syncs;       // cmdSYNC packets queued on the way
};

// Table rows print as their names in test listings.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncMachine : public Sync, public ::testing::WithParamInterface<SyncCase> {};

// Only the outcome of the last byte is compared, while state and saved carry from each byte to the
// next.
TEST_P(SyncMachine, Transitions) {
  const SyncCase& c = GetParam();
  state = c.from;
  aSyncOutcome last = aSyncPending;
  for (uint8_t b : c.bytes)
    last = aPacket_SyncByte(&state, &saved, b, partial.get(), out);
  EXPECT_EQ(state, c.state);
  EXPECT_EQ(last == aSyncDone, c.done);
  EXPECT_EQ(syncsSent(), c.syncs);
}

// From Byte1, two empty packets from one address (6 or 8) end the sync. Another address falls back
// to Start, and the next byte there restarts the sync with six requests; an odd or zero address
// restarts it at once. In ResyncThenDone, 6 0 8 drops to Start, 9 restarts (6 requests), and 8 0 8
// 0 then finishes.
INSTANTIATE_TEST_SUITE_P(
    Packets, SyncMachine,
    ::testing::Values(SyncCase{"TwoEmptyPacketsFromOneAddress", kSyncStateByte1, {6, 0, 6, 0}, kSyncStateIdle, true, 0},
                      SyncCase{"OtherAddressFallsBackToStart", kSyncStateByte1, {6, 0, 8}, kSyncStateStart, false, 0},
                      SyncCase{"ByteAfterMismatchResends", kSyncStateByte1, {6, 0, 8, 0x42}, kSyncStateByte1, false, 6},
                      SyncCase{"OddAddressResendsAtOnce", kSyncStateByte1, {7}, kSyncStateByte1, false, 6},
                      SyncCase{"ZeroAddressResendsAtOnce", kSyncStateByte1, {0}, kSyncStateByte1, false, 6},
                      SyncCase{"NonZeroSizeFallsBack", kSyncStateByte1, {6, 5}, kSyncStateStart, false, 0},
                      SyncCase{"NonZeroSecondSizeFallsBack", kSyncStateByte1, {6, 0, 6, 1}, kSyncStateStart, false, 0},
                      SyncCase{"IdleStartsASync", kSyncStateIdle, {6}, kSyncStateByte1, false, 6},
                      SyncCase{"StartStartsASync", kSyncStateStart, {0}, kSyncStateByte1, false, 6},
                      SyncCase{"ResyncThenDone", kSyncStateByte1, {6, 0, 8, 9, 8, 0, 8, 0}, kSyncStateIdle, true, 6}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return info.param.name; });

struct HeartbeatCase {
  const char* name;
  Bytes packet;
  bool consumed;
  Bytes reply;
};

// Table rows print as their names in test listings.
void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

class Heartbeat : public Sync, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(Heartbeat, IsAnsweredAndConsumed) {
  const HeartbeatCase& c = GetParam();
  // The packet is rebuilt from its wire form: byte 0 is the address, the data follow from byte 2,
  // and the data size comes from the row's length.
  PacketPtr p(aPacket_CreateWithData(c.packet[0], static_cast<uint8_t>(c.packet.size() - 2), c.packet.data() + 2));
  EXPECT_EQ(aPacket_HandleHeartbeat(p.get(), out), c.consumed);
  aPacket* reply = aPacketFifo_Get(out);
  if (c.reply.empty()) {
    EXPECT_EQ(reply, nullptr);
  } else {
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(wireOf(reply), c.reply);
  }
  aPacket_Destroy(&reply);
  // After taking at most one reply, the queue must be empty.
  EXPECT_EQ(aPacketFifo_GetLength(out), 0u);
}

// A heartbeat is command 0 with exactly two data bytes. The reply to the same address adds 2 to
// the second byte modulo 256, so 1 gives 3 and 0xFF gives 1. Any other packet is not consumed and
// queues nothing.
INSTANTIATE_TEST_SUITE_P(
    Packets, Heartbeat,
    ::testing::Values(HeartbeatCase{"One", {6, 2, 0, 1}, true, {6, 2, 0, 3}},
                      HeartbeatCase{"Zero", {8, 2, 0, 0}, true, {8, 2, 0, 2}},
                      HeartbeatCase{"Wraps", {6, 2, 0, 0xFF}, true, {6, 2, 0, 1}},
                      HeartbeatCase{"OtherCommand", {6, 2, 1, 1}, false, {}},
                      HeartbeatCase{"OneDataByte", {6, 1, 0}, false, {}},
                      HeartbeatCase{"ThreeDataBytes", {6, 3, 0, 1, 2}, false, {}}),
    [](const ::testing::TestParamInfo<HeartbeatCase>& info) { return info.param.name; });

}  // namespace
