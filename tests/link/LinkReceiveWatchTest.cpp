// The receive thread of an idle link waits for bytes without holding the
// stream, and a caller that comes to read takes the stream over from it. What
// must hold across that hand-over: every byte parsed once and in order,
// heartbeats answered, the user filter before the queue, and stops that end
// both the thread and the caller.
#include <future>
#include <set>
#include <thread>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

constexpr uint8_t kUnsolicited = 0x55;
constexpr uint8_t kReply = 0x42;

uint8_t isReplyTo(const aPacket* p, void* ref) {
  const auto round = *static_cast<const uint16_t*>(ref);
  return p->dataSize == 3 && p->data[0] == kReply && (p->data[1] << 8 | p->data[2]) == round;
}

// Waits (bounded) until the receive thread waits for the idle stream.
bool receiveThreadWatches(int32_t id) {
  LinkRecordRef link = sLookupLinkByID(id);
  for (int waited = 0; link && waited < 10000; ++waited) {
    if (loadShared(link->receiveWatching)) return true;
    aTime_MSSleep(1);
  }
  return false;
}

// Rounds of: the receive thread waits for the idle stream; a caller comes for
// its reply while an unsolicited packet, a heartbeat and the reply arrive, in
// one piece, byte by byte, or packet by packet; or they are all read before the
// caller comes. The bytes are read by whichever thread holds the stream then.
TEST(LinkReceiveWatch, CallerTakesTheStreamOverWhileBytesArrive) {
  PairTransport t;
  LinkHold hold(aLink_Create(t.stream()));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  ASSERT_TRUE(waitForStatus(id, kLinkRunning));
  FilterLog seen;
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, FilterLog::recordAndPass, &seen), aErrNone);

  constexpr uint16_t kRounds = 60;
  std::set<std::thread::id> callers;
  std::vector<std::vector<uint8_t>> expected;
  for (uint16_t round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(receiveThreadWatches(id)) << "round " << round;
    const uint8_t hi = uint8_t(round >> 8), lo = uint8_t(round);
    const std::vector<std::vector<uint8_t>> packets{
        {kModule, 0x03, kUnsolicited, hi, lo}, {kModule, 0x02, 0x00, lo}, {kModule, 0x03, kReply, hi, lo}};
    for (const auto& p : packets) expected.emplace_back(p.begin() + 2, p.end());
    std::vector<uint8_t> bytes;
    for (const auto& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());

    const int way = round % 4;
    if (way == 3) {
      // All read by the receive thread before the caller comes: its answer to
      // the heartbeat shows it has read that far.
      t.feed(bytes);
      const std::vector<uint8_t> answer{kModule, 0x02, 0x00, uint8_t(lo + 2)};
      for (int waited = 0; waited < 10000 && t.countWritten(answer) == 0; waited += 1) aTime_MSSleep(1);
    }
    std::promise<std::thread::id> callerId;
    auto waiting = std::async(std::launch::async, [&, round] {
      callerId.set_value(std::this_thread::get_id());
      uint16_t which = round;
      return own(aLink_AwaitFirst(id, isReplyTo, &which, 10000));
    });
    callers.insert(callerId.get_future().get());
    if (way == 0) t.feed(bytes);
    if (way == 1) {
      for (uint8_t b : bytes) {
        t.feed({b});
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    if (way == 2) {
      for (const auto& p : packets) {
        t.feed(p);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
    PacketPtr reply = waiting.get();
    ASSERT_TRUE(reply) << "round " << round;
  }

  // Every unsolicited packet queued once, in order; heartbeats never queued.
  for (uint16_t round = 0; round < kRounds; ++round) {
    PacketPtr p = own(aLink_GetPacket(id));
    ASSERT_TRUE(p) << "round " << round;
    EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->dataSize),
              (std::vector<uint8_t>{kUnsolicited, uint8_t(round >> 8), uint8_t(round)}));
  }
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
  // Every heartbeat answered once. The answers go out through the send
  // thread: the last one may still be on its way.
  const std::vector<uint8_t> lastAnswer{kModule, 0x02, 0x00, uint8_t(kRounds - 1 + 2)};
  for (int waited = 0; waited < 10000 && t.countWritten(lastAnswer) == 0; waited += 5) aTime_MSSleep(5);
  for (uint16_t round = 0; round < kRounds; ++round)
    EXPECT_EQ(t.countWritten({kModule, 0x02, 0x00, uint8_t(round + 2)}), 1u) << "round " << round;
  // The filter met every packet once, in arrival order.
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.packets, expected);
  }
  // Both sides read: otherwise the rounds above did not test a hand-over.
  bool byCaller = false, byThread = false;
  for (std::thread::id reader : t.readThreads()) (callers.count(reader) ? byCaller : byThread) = true;
  EXPECT_TRUE(byCaller);
  EXPECT_TRUE(byThread);
}

enum class HandOverEnd { Stop, Destroy };

struct HandOverCase {
  const char* name;
  HandOverEnd ending;
  bool heartbeat;  // a heartbeat arrives as the caller comes
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class HandOverEnding : public ::testing::TestWithParam<HandOverCase> {};

// A stop or destroy right as a caller comes to read, while the receive thread
// is being signalled to step aside: the caller ends with nothing, the stop ends
// both threads, and nothing uses the stream after it went (sanitizer builds).
TEST_P(HandOverEnding, EndsTheCallerAndTheThreads) {
  PairTransport t;
  for (int round = 0; round < 20; ++round) {
    int32_t id = aLink_Create(t.stream());
    LinkHold hold(id);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(waitForStatus(id, kLinkRunning));
    ASSERT_TRUE(receiveThreadWatches(id));
    auto waiting = std::async(std::launch::async, [id] {
      uint16_t none = 0xFFFF;
      return own(aLink_AwaitFirst(id, isReplyTo, &none, 600000));
    });
    if (GetParam().heartbeat) t.feed({kModule, 0x02, 0x00, 0x01});
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    if (GetParam().ending == HandOverEnd::Stop) {
      LinkRecordRef link = sLookupLinkByID(id);
      EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
      EXPECT_FALSE(link->inThread || link->outThread) << "a link thread did not end";
    } else {
      EXPECT_EQ(aLink_Destroy(&id), aErrNone);
      hold.release();
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
    EXPECT_FALSE(waiting.get());
    // What the device sent before the end is not left for the next round.
    uint8_t drop[64];
    while (recv(t.host, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LinkReceiveWatch, HandOverEnding,
                         ::testing::Values(HandOverCase{"Stop", HandOverEnd::Stop, false},
                                           HandOverCase{"Destroy", HandOverEnd::Destroy, false},
                                           HandOverCase{"StopDuringHeartbeat", HandOverEnd::Stop, true},
                                           HandOverCase{"DestroyDuringHeartbeat", HandOverEnd::Destroy, true}),
                         [](const ::testing::TestParamInfo<HandOverCase>& info) { return info.param.name; });

}  // namespace
