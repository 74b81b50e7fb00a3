// Link streaming at the packet level, against an in-process fake device that
// acknowledges stream commands and pushes exactly the samples a test sends:
// stream keys and sample parsing, wildcard registrations, the value cache,
// swallowed and kind-4 packets, rollback, the ring's capacity, status reports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../objects/ObjectsTestSupport.h"

using namespace CoreLatch;
using objtest::Bytes;
using objtest::FakeDevice;
using objtest::Packet;

namespace {

using objtest::kModule;
// getTimestampParts splits it into upper 1 and lower 0x12345678, so both halves are checked.
constexpr uint64_t kStamp = 0x0000000112345678ull;

// Big-endian: the most significant of the eight bytes goes first.
void putStamp(Bytes& d, uint64_t ts) {
  for (int i = 7; i >= 0; --i) d.push_back(static_cast<uint8_t>(ts >> (8 * i)));
}

// A well-formed sample of kind 1-3 (no subindex) or 5-7 (with one).
Bytes sample(uint8_t command, uint8_t option, uint8_t index, uint8_t kind, uint32_t value, uint8_t subindex = 0) {
  // Layout: command, option, index with 0x40 set, kind, a subindex byte for kinds 5 and up, the
  // eight-byte stamp, a 1, 2 or 4 byte big-endian value, then a trailing 0. For example
  // sample(0x25, 1, 2, 2, 0xABCD) gives 0x25 0x01 0x42 0x02, the stamp, 0xAB 0xCD, 0x00: fifteen
  // bytes.
  Bytes d{command, option, static_cast<uint8_t>(index | 0x40), kind};
  if (kind >= 5) d.push_back(subindex);
  putStamp(d, kStamp);
  const int width = (kind == 1 || kind == 5) ? 1 : (kind == 2 || kind == 6) ? 2 : 4;
  for (int i = width - 1; i >= 0; --i) d.push_back(static_cast<uint8_t>(value >> (8 * i)));
  d.push_back(0);
  return d;
}

// The caller owns the packet; the case loop destroys each one with aPacket_Destroy.
aPacket* packetOf(const Bytes& d, uint8_t address = kModule) {
  return aPacket_CreateWithData(address, static_cast<uint8_t>(d.size()), d.data());
}

TEST(StreamKeys, KeysAndTheirElements) {
  // Elements take one byte each from the low end: index 2, option 4, command 0x25, module 6, then
  // subindex 9 on top, giving 0x0906250402.
  const uint64_t key = Link::createStreamKey(6, 0x25, 4, 2, 9);
  EXPECT_EQ(key, 0x0906250402ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 6);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 0x25);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 4);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 2);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 9);
  // An element number outside the enum yields 0 rather than failing.
  EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(7)), 0);
  unsigned upper = 0, lower = 0;
  Link::getTimestampParts(kStamp, &upper, &lower);
  EXPECT_EQ(upper, 1u);
  EXPECT_EQ(lower, 0x12345678u);
  Link::getTimestampParts(kStamp, nullptr, &lower);  // either may be left out
}

TEST(StreamKeys, SamplesOfEveryKindAndWhatIsNotOne) {
  struct Case {
    const char* what;
    Bytes data;
    bool stream;
    Link::STREAM_PACKET kind;
    aErr sample;
    uint32_t value;
    uint8_t subindex;
  };
  // A zero inserted before the trailing byte makes an int sample one byte too long: its kind still
  // reads as int, but getStreamSample answers aErrPacket.
  Bytes wrongSize = sample(0x25, 1, 2, 3, 7);
  wrongSize.insert(wrongSize.end() - 1, 0x00);
  // Kind 4, a stamp and a final 0x81 with no value bytes: reported as a bytes run, for which
  // getStreamSample gives aErrSize.
  Bytes bytesRun{0x25, 1, 0x42, 4};
  putStamp(bytesRun, kStamp);
  bytesRun.push_back(0x81);  // a non-zero last byte: a bytes run whatever byte 3 says
  // Kind byte 0: still a stream packet, but of no known kind, so aErrUnknown.
  Bytes kindZero = sample(0x25, 1, 2, 1, 7);
  kindZero[3] = 0;
  // Each case gives what isStreamPacket says, the kind getStreamPacketType reports and what
  // getStreamSample returns with value and subindex; the last four are not stream packets at all.
  const Case cases[] = {
      {"byte", sample(0x25, 1, 2, 1, 0xAB), true, Link::STREAM_PACKET_BYTE, aErrNone, 0xAB, 0},
      {"short", sample(0x25, 1, 2, 2, 0xABCD), true, Link::STREAM_PACKET_SHORT, aErrNone, 0xABCD, 0},
      {"int", sample(0x25, 1, 2, 3, 0xFFFFFFFE), true, Link::STREAM_PACKET_INT, aErrNone, 0xFFFFFFFE, 0},
      {"byte with subindex", sample(0x12, 7, 0, 5, 9, 3), true, Link::STREAM_PACKET_BYTE_SUBINDEX, aErrNone, 9, 3},
      {"short with subindex", sample(0x12, 7, 0, 6, 0x1234, 4), true, Link::STREAM_PACKET_SHORT_SUBINDEX, aErrNone,
       0x1234, 4},
      {"int with subindex", sample(0x12, 7, 0, 7, 0x01020304, 5), true, Link::STREAM_PACKET_INT_SUBINDEX, aErrNone,
       0x01020304, 5},
      {"bytes run", bytesRun, true, Link::STREAM_PACKET_BYTES, aErrSize, 0, 0},
      {"a sample one byte too long", wrongSize, true, Link::STREAM_PACKET_INT, aErrPacket, 0, 0},
      {"kind 0", kindZero, true, Link::STREAM_PACKET_NONE, aErrUnknown, 0, 0},
      {"a get reply", {0x25, 0x01, 0x02, 0, 0, 0, 7}, false, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0},
      {"a get request with the stream bit",
       {0x25, 0x44, 0x42, 0, 0, 0, 7},
       false,
       Link::STREAM_PACKET_NONE,
       aErrPacket,
       0,
       0},
      {"not an entity command", {0x5E, 0x01, 0x42, 1, 0, 0, 0}, false, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0},
      {"too short", {0x25, 0x04, 0x42, 1}, false, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aPacket* p = packetOf(c.data);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Link::isStreamPacket(p), c.stream);
    // Preset to INT so a NONE result shows the call wrote it; getStreamPacketType returns true
    // exactly when the kind is known.
    Link::STREAM_PACKET kind = Link::STREAM_PACKET_INT;
    EXPECT_EQ(Link::getStreamPacketType(p, &kind), c.kind != Link::STREAM_PACKET_NONE);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(Link::isStreamSample(p), c.sample == aErrNone);
    uint64_t ts = 0;
    unsigned value = 0;
    // 0xEE can't pass for the 0 expected from kinds 1 to 3, so the subindex must be written even
    // when the packet has none.
    unsigned char sub = 0xEE;
    EXPECT_EQ(Link::getStreamSample(p, &ts, &value, &sub), c.sample);
    if (c.sample == aErrNone) {
      EXPECT_EQ(ts, kStamp);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(sub, c.subindex);
      // Kinds 5 to 7 are the subindex kinds; the kind byte sits at data[3].
      EXPECT_EQ(Link::isSubindexType(kind), c.data[3] >= 5);
    }
    aPacket_Destroy(&p);
  }
  EXPECT_FALSE(Link::isStreamPacket(nullptr));
  EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), aErrPacket);
}

// Invocations seen by a callback: the sample values in order.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> values;
  std::vector<Bytes> packets;
  std::atomic<bool> hold{false};  // the first invocation waits until released

  // Records and notifies before blocking, so waitFor wakes even while this invocation is held; the
  // wait gives up m, letting release() and count() run, and any invocation starting while hold is
  // set blocks the same way.
  static uint8_t callback(const aPacket* p, void* ref) {
    Seen& s = *static_cast<Seen*>(ref);
    unsigned v = 0;
    Link::getStreamSample(p, nullptr, &v, nullptr);
    std::unique_lock<std::mutex> g(s.m);
    s.values.push_back(v);
    s.packets.emplace_back(p->data, p->data + p->dataSize);
    s.cv.notify_all();
    s.cv.wait(g, [&] { return !s.hold.load(); });
    return 0;
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> g(m);
    // Gives up after ten seconds, returning false, instead of hanging the test.
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return values.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    hold = false;
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return values.size();
  }
};

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake device acknowledges stream enables and disables (or refuses them).
    dev.setHandler([this](const Packet& p) {
      std::vector<Packet> out;
      const Bytes& d = p.data;
      // Only 7-byte packets with 0x5D and 0x81 or 0x82 get a reply, which sets bit 0x40 on the
      // second byte: a refusal carries status 0x80 and the refuse code, an acceptance status 0 and
      // the request's last four bytes; silent sends nothing, so the link waits out its timeout.
      if (d.size() == 7 && d[0] == 0x5D && (d[1] == 0x81 || d[1] == 0x82)) {
        if (refuse)
          out.push_back(Packet{kModule, {0x5D, static_cast<uint8_t>(d[1] | 0x40), 0x80, refuse}});
        else if (!silent)
          out.push_back(Packet{kModule, {0x5D, static_cast<uint8_t>(d[1] | 0x40), 0x00, d[3], d[4], d[5], d[6]}});
      }
      return out;
    });
    ASSERT_EQ(objtest::connectTcp(module, objtest::freshSerial(), dev.port()), aErrNone);
    link = module.getLink();
  }
  void push(const Bytes& data) { dev.send(Packet{kModule, data}); }
  // Everything pushed so far has passed the receive thread: a debug echo sent
  // behind it has come back.
  void settle() {
    const Bytes marker{0x17, 0x5A};
    push(marker);
    unsigned char length = 2, out[28];
    ASSERT_EQ(link->receivePacket(kModule, marker.data(), &length, out), aErrNone);
  }
  std::vector<Bytes> sent() {
    std::vector<Bytes> data;
    for (const Packet& p : dev.received()) data.push_back(p.data);
    return data;
  }

  // Set by a test before an enable and read inside the device's handler, hence atomic.
  std::atomic<uint8_t> refuse{0};
  std::atomic<bool> silent{false};
  FakeDevice dev;
  Module module{2, static_cast<unsigned char>(0)};
  Link* link = nullptr;
};

TEST_F(Streaming, AWildcardRegistrationCallsBackAndCreatesTheExactEntry) {
  Seen seen;
  ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 1, 0xFF, true, Seen::callback, &seen), aErrNone);
  // A wildcard index goes to the device as 0xFF in the enable, the only packet sent.
  EXPECT_EQ(sent(), (std::vector<Bytes>{{0x5D, 0x81, 0x20, kModule, 0x25, 1, 0xFF}}));
  unsigned value = 99;
  // The exact key has no entry before a sample, while the wildcard key itself reads as stale.
  EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 2, 0, &value), aErrNotFound) << "no sample yet";
  EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 0xFF, 0xFF, &value), aErrStreamStale);
  EXPECT_EQ(value, 0u) << "a registration holds 0 until a sample comes";

  // The callback gets the packet as pushed, and an exact entry for index 2, subindex 0 appears
  // beside the wildcard.
  push(sample(0x25, 1, 2, 3, 0xFFFFFFFE));
  ASSERT_TRUE(seen.waitFor(1));
  EXPECT_EQ(seen.packets[0], sample(0x25, 1, 2, 3, 0xFFFFFFFE));
  // The first read after a sample is fresh; a second read with no new sample returns
  // aErrStreamStale but still writes the cached value.
  EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 2, 0, &value), aErrNone);
  EXPECT_EQ(value, 0xFFFFFFFEu);
  value = 0;
  EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 2, 0, &value), aErrStreamStale);
  EXPECT_EQ(value, 0xFFFFFFFEu);
  EXPECT_EQ(link->filterActiveStreamKeys(kModule, 0x25, 0xFF, 0xFF, 0xFF),
            (std::vector<uint64_t>{Link::createStreamKey(kModule, 0x25, 1, 2, 0),
                                   Link::createStreamKey(kModule, 0x25, 1, 0xFF, 0xFF)}));

  // The entity getter reads the cache: fresh once, then stale, no exchange.
  dev.clear();
  // 0xFFFFFFFD is -3 as a signed 32-bit value; settle() makes sure it is stored before port 2's
  // getter reads it from the same cache.
  push(sample(0x25, 1, 2, 3, 0xFFFFFFFD));
  ASSERT_TRUE(seen.waitFor(2));
  settle();
  PortClass port;
  port.init(&module, 2);
  int volts = 0;
  EXPECT_EQ(port.getVbusVoltage(&volts), aErrNone);
  EXPECT_EQ(volts, -3);
  volts = 0;
  EXPECT_EQ(port.getVbusVoltage(&volts), aErrStreamStale);
  EXPECT_EQ(volts, -3);
  EXPECT_TRUE(sent().empty()) << "nothing went to the device";

  // Disabling with option and index 0xFF removes the wildcard, the exact entry it created and its
  // cached value.
  ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 0xFF, 0xFF, false, nullptr, nullptr), aErrNone);
  EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 2, 0, &value), aErrNotFound);
}

TEST_F(Streaming, StreamPacketsNeverReachTheQueueMatchedOrNot) {
  // No callback: enableStream alone registers option 1, index 0 of command 0x25.
  ASSERT_EQ(link->enableStream(kModule, 0x25, 1, 0, true), aErrNone);
  // A sample no registration covers is still kept out of the packet queue, so the reply pushed
  // after it is the first packet received.
  push(sample(0x21, 1, 0, 3, 5));        // no registration matches
  push({0x21, 0x01, 0x00, 0, 0, 0, 5});  // an ordinary reply still comes through
  unsigned char length = 0, out[28];
  ASSERT_EQ(link->receivePacket(kModule, nullptr, &length, out), aErrNone);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{0x21, 0x01, 0x00, 0, 0, 0, 5}));
  push(sample(0x21, 1, 0, 3, 6));
  uei r{};
  r.module = kModule;
  r.command = 0x21;
  r.option = 1;
  // The second sample is swallowed as well, so the wait for it times out.
  EXPECT_EQ(link->receiveUEI(kModule, 0x21, 1, 0, &r), aErrTimeout);
  unsigned value = 0;
  EXPECT_EQ(link->getStreamValue(kModule, 0x21, 1, 0, 0, &value), aErrNotFound) << "no wildcard: no entry";
}

TEST_F(Streaming, ABytesRunPacketCallsBackButStoresNoValue) {
  Seen seen;
  ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 27, 0xFF, true, Seen::callback, &seen), aErrNone);
  // Kind 4 with three data bytes and a non-zero last byte: the callback sees the packet whole, but
  // no value is kept for index 1.
  Bytes run{0x25, 27, 0x41, 4};
  putStamp(run, kStamp);
  run.insert(run.end(), {'a', 'b', 'c', 0x01});
  push(run);
  ASSERT_TRUE(seen.waitFor(1));
  EXPECT_EQ(seen.packets[0], run);
  unsigned value = 0;
  EXPECT_EQ(link->getStreamValue(kModule, 0x25, 27, 1, 0, &value), aErrNotFound);
}

TEST_F(Streaming, ARefusedOrUnansweredEnableIsRolledBack) {
  // Code 5 comes back as aErrBusy and silence as aErrTimeout; either way the registration made for
  // the enable is removed again.
  refuse = 5;
  EXPECT_EQ(link->enableStream(kModule, 0x25, 1, 2, true), aErrBusy);
  EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  refuse = 0;
  silent = true;
  EXPECT_EQ(link->enableStream(kModule, 0x25, 1, 2, true), aErrTimeout);
  EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  silent = false;

  // A rolled-back registration leaves the ones before it alone.
  ASSERT_EQ(link->enableStream(kModule, 0x25, 1, 0, true), aErrNone);
  // Code 12 comes back as aErrPermission; the accepted registration before it, keyed with subindex
  // 0xFF, stays.
  refuse = 12;
  EXPECT_EQ(link->enableStream(kModule, 0x25, 2, 0, true), aErrPermission);
  EXPECT_EQ(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
            (std::vector<uint64_t>{Link::createStreamKey(kModule, 0x25, 1, 0, 0xFF)}));

  // Odd modules are refused before anything happens.
  dev.clear();
  // Modules 0xFF and 3 are rejected with aErrParam before any packet is sent or registration made;
  // the one key from before remains.
  EXPECT_EQ(link->enableStream(0xFF, 0x25, 3, 0, true), aErrParam);
  EXPECT_EQ(link->registerStreamCallback(3, 0x25, 3, 0, true, nullptr, nullptr), aErrParam);
  EXPECT_EQ(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).size(), 1u);
  EXPECT_TRUE(sent().empty());
}

// A reset starts the device afresh: the registration is enabled on it again,
// and one it refuses now is gone, its getter asking the device.
TEST_F(Streaming, AResetEnablesTheRegistrationAgainOrDropsItWhenRefused) {
  // The enable the link must send again after a reset, byte for byte.
  const Bytes enable{0x5D, 0x81, 0x20, kModule, 0x25, 1, 0};
  // Round 0: the device accepts the repeated enable; round 5: it refuses with code 5.
  for (uint8_t code : {0, 5}) {
    SCOPED_TRACE(code ? "refused after the reset" : "accepted again");
    refuse = 0;
    ASSERT_EQ(link->enableStream(kModule, 0x25, 1, 0, true), aErrNone);
    push(sample(0x25, 1, 0, 3, 7));
    settle();
    unsigned value = 0;
    EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 7u);
    dev.clear();
    refuse = code;
    // reset() sends the enable once before returning; when refused, the registration is dropped
    // and the sample with value 8 finds no entry.
    ASSERT_EQ(link->reset(), aErrNone);
    EXPECT_EQ(sent(), (std::vector<Bytes>{enable})) << "enabled again, once";
    push(sample(0x25, 1, 0, 3, 8));
    settle();
    value = 0;
    if (code) {
      EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
      EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 0, 0, &value), aErrNotFound);
    } else {
      EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 0, 0, &value), aErrNone) << "a sample after the reset";
      EXPECT_EQ(value, 8u);
      // Disabled so the refused round starts with no registration.
      ASSERT_EQ(link->enableStream(kModule, 0x25, 1, 0, false), aErrNone);
    }
  }
}

TEST_F(Streaming, With499InvocationsWaitingThe500thIsDropped) {
  Seen seen;
  // Held from the start so the first invocation blocks in the callback and later samples wait in
  // the ring.
  seen.hold = true;
  ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 1, 0, true, Seen::callback, &seen), aErrNone);
  push(sample(0x25, 1, 0, 2, 0));
  ASSERT_TRUE(seen.waitFor(1));  // taken out of the ring, held in the callback
  // Values 1 to 500 follow while 0 is held: the ring takes 1 to 499 and drops 500, so exactly 500
  // invocations run, 0 to 499.
  for (uint32_t v = 1; v <= 500; ++v) push(sample(0x25, 1, 0, 2, v));
  settle();
  seen.release();
  ASSERT_TRUE(seen.waitFor(500));
  settle();
  // Time for any invocation beyond the 500th to arrive, so a kept 500 would show in values.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<uint32_t> want;
  for (uint32_t v = 0; v < 500; ++v) want.push_back(v);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.values, want) << "in order, the one past the ring's room dropped";
}

// A slow callback whose invocations are still queued when its registration is
// removed: they have all run when the removal returns, and none runs after it.
TEST_F(Streaming, ARemovedCallbackHasFinishedWhenTheRemovalReturns) {
  struct Slow {
    std::atomic<int> inside{0}, calls{0};
    static uint8_t callback(const aPacket*, void* ref) {
      Slow& s = *static_cast<Slow*>(ref);
      s.inside++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s.calls++;
      s.inside--;
      return 0;
    }
  };
  // A second registration that keeps the registry non-empty while Slow's is removed in the first
  // round.
  Seen other;
  ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 2, 0, true, Seen::callback, &other), aErrNone);
  for (bool lastOne : {false, true}) {
    SCOPED_TRACE(lastOne ? "the registry empties" : "another registration stays");
    auto slow = std::make_unique<Slow>();
    ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 1, 0, true, Slow::callback, slow.get()), aErrNone);
    // Five samples at 20 ms each in the callback, so most are still queued when the removal runs.
    for (uint32_t v = 0; v < 5; ++v) push(sample(0x25, 1, 0, 2, v));
    settle();
    if (lastOne) {
      // In the second round this one goes first, so Slow's removal empties the registry.
      ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 2, 0, false, nullptr, nullptr), aErrNone);
    }
    ASSERT_EQ(link->registerStreamCallback(kModule, 0x25, 1, 0, false, nullptr, nullptr), aErrNone);
    // The removal waited for all five queued invocations: none in progress and all counted.
    EXPECT_EQ(slow->inside, 0);
    EXPECT_EQ(slow->calls, 5);
    slow.reset();  // a late callback would touch freed memory
    // Time for a late invocation to run against the freed Slow, where the sanitizer builds would
    // report it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

TEST_F(Streaming, StatusReportsConcreteKeysUpToTheCapacity) {
  // Indices 2, 0 and 1 arrive with values 12, 10 and 11.
  ASSERT_EQ(link->enableStream(kModule, 0x25, 1, 0xFF, true), aErrNone);
  for (uint8_t index : {2, 0, 1}) push(sample(0x25, 1, index, 1, index + 10u));
  settle();
  Link::StreamStatusEntry entries[3] = {};
  unsigned count = 0;
  // Room for 2 of the 3 concrete keys: aErrSize with count 2, the entries ordered by key, index 0
  // then 1, not by arrival.
  EXPECT_EQ(link->getStreamStatus(kModule, 0x25, 0xFF, 0xFF, 0xFF, entries, 2, &count), aErrSize);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(entries[0].key, Link::createStreamKey(kModule, 0x25, 1, 0, 0));
  EXPECT_EQ(entries[0].value, 10u);
  EXPECT_EQ(entries[1].key, Link::createStreamKey(kModule, 0x25, 1, 1, 0));
  EXPECT_EQ(link->getStreamStatus(kModule, 0x25, 0xFF, 0xFF, 0xFF, entries, 3, &count), aErrNone);
  EXPECT_EQ(count, 3u) << "the wildcard registration is not reported";
  EXPECT_EQ(entries[2].value, 12u);
  // A null array or a capacity of zero is refused with aErrParam.
  EXPECT_EQ(link->getStreamStatus(kModule, 0x25, 0xFF, 0xFF, 0xFF, nullptr, 3, &count), aErrParam);
  EXPECT_EQ(link->getStreamStatus(kModule, 0x25, 0xFF, 0xFF, 0xFF, entries, 0, &count), aErrParam);
  unsigned value = 0;
  EXPECT_EQ(link->getStreamValue(kModule, 0x25, 1, 1, 0, &value), aErrNone) << "status leaves fresh flags alone";
}

}  // namespace
