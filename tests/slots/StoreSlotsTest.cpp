// Store slots and factory data: end to end against the simulator (contents,
// sums, capacities, slots that do not open) and, for exact request bytes and
// replies the simulator does not give, against an in-process fake device.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../objects/ObjectsTestSupport.h"
#include "TestSupport.h"

using namespace CoreLatch;
using objtest::Bytes;
using objtest::FakeDevice;
using objtest::Packet;

namespace {

// Serial passed to connectTcp for the simulator's device.
constexpr uint32_t kSerial = 0x40F5849A;
// Module address put on every request; the simulator's trace lines start with 06 accordingly.
constexpr uint8_t kModule = 6;

// Appends b to a copy of a.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes from `from` up to but not including `to`; range(0, 25) is 0..24.
Bytes range(unsigned from, unsigned to) {
  Bytes out;
  for (unsigned i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

class OnSimulator : public ::testing::Test {
 protected:
  // Starts the simulator with heartbeats off, the all-entities device and any extra switches. It
  // then connects `module` on sim->port() and takes its link. `link` stays null until start()
  // runs, so tests must call it first.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--tcp",       "0",
                                  "--heartbeat", "0",
                                  "--device",    cltest::sourcePath("tools/corelatch-sim/devices/all-entities.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<linktest::Sim>(args);
    ASSERT_EQ(objtest::connectTcp(module, kSerial, sim->port()), aErrNone);
    link = module.getLink();
  }
  std::unique_ptr<linktest::Sim> sim;
  Module module{2, static_cast<unsigned char>(0)};
  Link* link = nullptr;
};

// Store 0 slot 0 has capacity 1024 and size 60. The device's aErrIndexRange reaches the caller
// unchanged. The unload puts bytes 0..59 into the 100-byte buffer.
TEST_F(OnSimulator, SlotsLoadAndUnloadThroughLinkAndStoreClass) {
  start();
  unsigned value = 0;
  ASSERT_EQ(link->storeSlotCapacity(kModule, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 1024u);
  ASSERT_EQ(link->storeSlotSize(kModule, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 60u);
  EXPECT_EQ(link->storeSlotSize(kModule, 9, 9, &value), aErrIndexRange) << "the device's error";

  Bytes buffer(100, 0xEE);
  unsigned length = 0;
  ASSERT_EQ(link->unloadStoreSlot(kModule, 0, 0, buffer.data(), 100, &length), aErrNone);
  EXPECT_EQ(length, 60u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 60), range(0, 60));

  // 30 bytes go as two writes of 25 and 5, then the slot reads back.
  const Bytes data = range(200, 230);
  // The mark limits seen() to trace lines after it. The second write shows as 08: three bytes of
  // command and handle plus the remaining 5.
  const size_t mark = sim->mark();
  ASSERT_EQ(link->loadStoreSlot(kModule, 0, 1, data.data(), 30), aErrNone);
  EXPECT_TRUE(sim->seen("rx 06 1C 04 07", 1, mark)) << "25 bytes after the header: 28 data bytes";
  EXPECT_TRUE(sim->seen("rx 06 08 04 07", 1, mark)) << "then 5";
  ASSERT_EQ(link->unloadStoreSlot(kModule, 0, 1, buffer.data(), 100, &length), aErrNone);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), data);

  // A capacity below the slot's size: the buffer is filled, the slot closed.
  ASSERT_EQ(link->unloadStoreSlot(kModule, 0, 0, buffer.data(), 26, &length), aErrOverrun);
  EXPECT_EQ(length, 26u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 26), range(0, 26));
  ASSERT_EQ(link->unloadStoreSlot(kModule, 0, 0, buffer.data(), 100, &length), aErrNone) << "it opens again";

  // StoreClass: the entity's index is the store.
  StoreClass store;
  store.init(&module, 1);
  ASSERT_EQ(store.getSlotCapacity(0, &value), aErrNone);
  EXPECT_EQ(value, 40u);
  const Bytes text{'s', 'e', 't', 't', 'i', 'n', 'g', 's'};
  ASSERT_EQ(store.loadSlot(0, text.data(), static_cast<unsigned short>(text.size())), aErrNone);
  ASSERT_EQ(store.getSlotSize(0, &value), aErrNone);
  EXPECT_EQ(value, 8u);
  ASSERT_EQ(store.unloadSlot(0, 100, buffer.data(), &length), aErrNone);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), text);
  ASSERT_EQ(link->storeSlotSize(kModule, 0, 1, &value), aErrNone);
  EXPECT_EQ(value, 30u) << "store 0 untouched";
  const Bytes tooLong(41, 1);
  EXPECT_EQ(store.loadSlot(0, tooLong.data(), 41), aErrOverrun) << "the device's error";
}

TEST_F(OnSimulator, AWrongSumOrASlotThatDoesNotOpenEndsTheTransferAndClosesTheSlot) {
  // The bad sum falls on the second write, the 5-byte tail of the 30-byte load, which ends in
  // aErrIO. "tx 06 04 04 08" is the simulator's close reply. Store 0 slot 1 does not open, and
  // both directions report that as aErrMedia with nothing read.
  start({"--slot-bad-sum", "2", "--slot-no-open", "0.1"});
  const Bytes data = range(0, 30);
  size_t mark = sim->mark();
  EXPECT_EQ(link->loadStoreSlot(kModule, 0, 0, data.data(), 30), aErrIO);
  EXPECT_TRUE(sim->seen("tx 06 04 04 08", 1, mark)) << "the slot was closed";
  Bytes buffer(64);
  unsigned length = 0;
  EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 0, buffer.data(), 64, &length), aErrNone) << "and opens again";

  EXPECT_EQ(link->loadStoreSlot(kModule, 0, 1, data.data(), 30), aErrMedia);
  EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 1, buffer.data(), 64, &length), aErrMedia);
  EXPECT_EQ(length, 0u);
}

// Selector 0 holds the lot text, and selector 3 holds 52 bytes read as two full chunks and an
// empty one. Selector 9 has nothing until the 60-byte write, which then reads back whole.
TEST_F(OnSimulator, FactoryDataRoundTrips) {
  start();
  const std::string lot = "CoreLatch simulated device, made in a test run, lot 7";
  Bytes buffer(128);
  unsigned length = 0;
  ASSERT_EQ(link->getFactoryData(kModule, 0, buffer.data(), 128, &length), aErrNone);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), lot);
  ASSERT_EQ(link->getFactoryData(kModule, 3, buffer.data(), 128, &length), aErrNone) << "two full replies, one empty";
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), range(0, 52));
  EXPECT_EQ(link->getFactoryData(kModule, 3, buffer.data(), 52, &length), aErrOverrun)
      << "the total must stay below the capacity";
  EXPECT_EQ(link->getFactoryData(kModule, 9, buffer.data(), 128, &length), aErrNotFound);

  const Bytes record = range(100, 160);
  ASSERT_EQ(link->setFactoryData(kModule, 9, record.data(), 60), aErrNone);
  ASSERT_EQ(link->getFactoryData(kModule, 9, buffer.data(), 128, &length), aErrNone);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), record);
}

// Exact requests, and replies that only a misbehaving device gives.
class OnFake : public ::testing::Test {
 protected:
  // Each packet the fake receives goes through `answer`, and every reply it returns is sent back
  // from kModule. Each test uses a fresh serial. Until a test sets `answer`, the device stays
  // silent.
  void SetUp() override {
    dev.setHandler([this](const Packet& p) {
      std::vector<Packet> out;
      for (const Bytes& r : answer(p.data)) out.push_back(Packet{kModule, r});
      return out;
    });
    ASSERT_EQ(objtest::connectTcp(module, objtest::freshSerial(), dev.port()), aErrNone);
    link = module.getLink();
  }
  // Data of every packet the fake received since its last clear(), in order.
  std::vector<Bytes> sent() {
    std::vector<Bytes> data;
    for (const Packet& p : dev.received()) data.push_back(p.data);
    return data;
  }
  std::function<std::vector<Bytes>(const Bytes&)> answer = [](const Bytes&) { return std::vector<Bytes>{}; };
  FakeDevice dev;
  Module module{2, static_cast<unsigned char>(0)};
  Link* link = nullptr;
};

TEST_F(OnFake, FactoryDataChunksTheirFlagsAndTheEndRequest) {
  int reads = 0;
  // The order of the checks matters. End requests (0x20) match first. Writes are next, picked by
  // their 0x10 bit (0x54, 0x14) and echoed with the selector. Two-byte reads (0x44, 0x04) come
  // last and get 26 bytes of 1, then 26 of 2, then 7,8,9.
  answer = [&](const Bytes& d) -> std::vector<Bytes> {
    if (d.size() >= 2 && d[0] == 0x5E && d[1] == 0x20) return {{0x5E, 0x00}};
    if (d.size() >= 2 && d[0] == 0x5E && (d[1] & 0x10)) return {{0x5E, static_cast<uint8_t>(d[1] & 0x0F)}};
    if (d.size() == 2 && d[0] == 0x5E) {  // reads: two full replies of 26 bytes, then 3 bytes
      Bytes r{0x5E, static_cast<uint8_t>(d[1] & 0x0F)};
      Bytes more = ++reads < 3 ? Bytes(26, static_cast<uint8_t>(reads)) : Bytes{7, 8, 9};
      r.insert(r.end(), more.begin(), more.end());
      return {r};
    }
    return {};
  };
  const Bytes record = range(0, 60);
  // 60 bytes go as 26 + 26 + 8, the first flagged 0x50|4 and the rest 0x10|4. The end request
  // carries 0x00,0x3C, the total 60.
  ASSERT_EQ(link->setFactoryData(kModule, 4, record.data(), 60), aErrNone);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cat({0x5E, 0x54}, Bytes(record.begin(), record.begin() + 26)),
                                        cat({0x5E, 0x14}, Bytes(record.begin() + 26, record.begin() + 52)),
                                        cat({0x5E, 0x14}, Bytes(record.begin() + 52, record.end())),
                                        {0x5E, 0x20, 0x00, 0x3C}}));
  dev.clear();
  Bytes buffer(100);
  unsigned length = 0;
  // The short third reply ends the read without a fourth request, so the length is 26 + 26 + 3 =
  // 55. The end request carries 55.
  ASSERT_EQ(link->getFactoryData(kModule, 4, buffer.data(), 100, &length), aErrNone);
  EXPECT_EQ(length, 55u);
  EXPECT_EQ(sent(), (std::vector<Bytes>{{0x5E, 0x44}, {0x5E, 0x04}, {0x5E, 0x04}, {0x5E, 0x20, 0x00, 55}}));
  EXPECT_EQ(Bytes(buffer.begin() + 52, buffer.begin() + 55), (Bytes{7, 8, 9}));
}

// The unload asks store 0 slot 3's size (40), opens it as handle 5 and takes 25 bytes from the
// first read; then the second read fails. In every case those 25 bytes are reported and the last
// request closes handle 5. An error reply gives aErrIO, while a reply lacking data matches nothing
// and ends as a timeout.
TEST_F(OnFake, AnUnloadWhoseReadReplyGoesMissingReportsWhatCameAndCloses) {
  struct Case {
    const char* what;
    Bytes secondRead;  // empty: no reply
    aErr answer;
  };
  const Case cases[] = {
      {"no reply", {}, aErrTimeout},
      {"an error reply", {0x04, 0x86, 0x05, 0x0A}, aErrIO},
      {"a reply too short to match", {0x04, 0x06, 0x05}, aErrTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int reads = 0;
    answer = [&](const Bytes& d) -> std::vector<Bytes> {
      if (d == Bytes{0x04, 0x02, 0x00, 0x03}) return {{0x04, 0x02, 0x00, 0x03, 0x00, 40}};
      if (d == Bytes{0x04, 0x03, 0x00, 0x03}) return {{0x04, 0x03, 0x00, 0x03, 0x05}};
      if (d == Bytes{0x04, 0x06, 0x05}) {
        if (++reads == 1) return {cat({0x04, 0x06, 0x05}, range(0, 25))};
        return c.secondRead.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.secondRead};
      }
      if (d == Bytes{0x04, 0x08, 0x05}) return {{0x04, 0x08, 0x05, 0x00}};
      return {};
    };
    dev.clear();
    Bytes buffer(64);
    // Starting at 99 shows the length is written even on failure.
    unsigned length = 99;
    EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 3, buffer.data(), 64, &length), c.answer);
    EXPECT_EQ(length, 25u) << "the bytes read before";
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 25), range(0, 25));
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back(), (Bytes{0x04, 0x08, 0x05})) << "closed";
  }
}

// Opening store 1 slot 2 gives handle 9. The first 25-byte write goes unanswered, so the load ends
// with aErrTimeout, never sends the remaining 5 bytes, and closes handle 9.
TEST_F(OnFake, ALoadWhoseWriteGoesUnansweredClosesTheSlot) {
  answer = [&](const Bytes& d) -> std::vector<Bytes> {
    if (d == Bytes{0x04, 0x04, 0x01, 0x02}) return {{0x04, 0x04, 0x01, 0x02, 0x09}};
    if (d == Bytes{0x04, 0x08, 0x09}) return {{0x04, 0x08, 0x09, 0x00}};
    return {};
  };
  const Bytes data = range(0, 30);
  EXPECT_EQ(link->loadStoreSlot(kModule, 1, 2, data.data(), 30), aErrTimeout);
  EXPECT_EQ(sent(),
            (std::vector<Bytes>{{0x04, 0x04, 0x01, 0x02}, cat({0x04, 0x07, 0x09}, range(0, 25)), {0x04, 0x08, 0x09}}))
      << "no second write; the slot closed";
}

// Null outputs and selector 16, which does not fit the four low bits that carry a selector, give
// aErrParam, and odd module 3 gives aErrPacket. All of these happen before anything is sent. On a
// link never connected, the order of checks differs by method: storeSlotSize rejects the null
// first, while storeSlotCapacity and getFactoryData report aErrConnection. A StoreClass without
// init() answers aErrResource.
TEST_F(OnFake, RefusalsBeforeAnyExchange) {
  unsigned value = 0;
  unsigned char buffer[8];
  EXPECT_EQ(link->storeSlotSize(kModule, 0, 0, nullptr), aErrParam);
  EXPECT_EQ(link->storeSlotCapacity(kModule, 0, 0, nullptr), aErrParam);
  EXPECT_EQ(link->loadStoreSlot(kModule, 0, 0, nullptr, 4), aErrParam);
  EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 0, nullptr, 8, &value), aErrParam);
  EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 0, buffer, 8, nullptr), aErrParam);
  EXPECT_EQ(link->getFactoryData(kModule, 16, buffer, 8, &value), aErrParam);
  EXPECT_EQ(link->storeSlotSize(3, 0, 0, &value), aErrPacket) << "an odd module";
  EXPECT_TRUE(sent().empty());
  Link idle("idle");
  EXPECT_EQ(idle.storeSlotSize(kModule, 0, 0, nullptr), aErrParam) << "checked before the connection";
  EXPECT_EQ(idle.storeSlotCapacity(kModule, 0, 0, nullptr), aErrConnection) << "checked after it";
  EXPECT_EQ(idle.getFactoryData(kModule, 0, buffer, 8, &value), aErrConnection);
  StoreClass unbound;
  EXPECT_EQ(unbound.getSlotSize(0, &value), aErrResource);
}

// A module address of 0 or an odd one is refused as every other exchange
// refuses it, not taken for a slot that does not open. The device would answer
// every request, so only the address can stop them.
TEST_F(OnFake, AModuleAddressOfZeroOrOddIsRefusedByEveryOperation) {
  // A fake that accepts everything. Opens get handle 9, 4-byte size and capacity requests get 8,
  // writes get their true 8-bit sum, other slot requests get status 0, and factory requests get
  // their selector echoed. Any failure below must therefore come from the address check.
  answer = [](const Bytes& d) -> std::vector<Bytes> {
    if (d.size() == 4 && d[0] == 0x04 && (d[1] == 3 || d[1] == 4)) return {{0x04, d[1], d[2], d[3], 9}};
    if (d.size() == 4 && d[0] == 0x04) return {{0x04, d[1], d[2], d[3], 0, 8}};
    if (d.size() > 3 && d[0] == 0x04 && d[1] == 7) {
      uint8_t sum = 0;
      for (size_t i = 3; i < d.size(); ++i) sum = static_cast<uint8_t>(sum + d[i]);
      return {{0x04, 7, d[2], sum}};
    }
    if (d.size() >= 3 && d[0] == 0x04) return {{0x04, d[1], d[2], 0}};
    if (d.size() >= 2 && d[0] == 0x5E) return {{0x5E, static_cast<uint8_t>(d[1] & 0x0F)}};
    return {};
  };
  const Bytes data = range(0, 8);
  Bytes buffer(64);
  unsigned value = 0;
  const std::pair<const char*, std::function<aErr(uint8_t)>> calls[] = {
      {"loadStoreSlot", [&](uint8_t m) { return link->loadStoreSlot(m, 0, 0, data.data(), 8); }},
      {"unloadStoreSlot", [&](uint8_t m) { return link->unloadStoreSlot(m, 0, 0, buffer.data(), 64, &value); }},
      {"storeSlotSize", [&](uint8_t m) { return link->storeSlotSize(m, 0, 0, &value); }},
      {"storeSlotCapacity", [&](uint8_t m) { return link->storeSlotCapacity(m, 0, 0, &value); }},
      {"getFactoryData", [&](uint8_t m) { return link->getFactoryData(m, 1, buffer.data(), 64, &value); }},
      {"setFactoryData", [&](uint8_t m) { return link->setFactoryData(m, 1, data.data(), 8); }},
  };
  for (const auto& [what, call] : calls)
    for (uint8_t m : {7, 0, 255}) EXPECT_EQ(call(m), aErrPacket) << what << " to module " << int(m);
  EXPECT_TRUE(sent().empty());
  // The same device at its own address: each of them goes through.
  for (const auto& [what, call] : calls) EXPECT_EQ(call(kModule), aErrNone) << what;
}

}  // namespace
