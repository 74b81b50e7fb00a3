// A caller's own I/O on a link: puts written straight to the stream and awaits
// that read the stream on the caller's thread. What must hold whichever thread
// does the work: packet order, heartbeat answers, the user filter before the
// queue, and stops that end a waiting caller.
#include <future>
#include <thread>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

constexpr uint8_t kSequenced = 0x42;  // first data byte of the test's numbered packets

uint8_t isSequenced(const aPacket* p, void*) { return p->dataSize == 3 && p->data[0] == kSequenced; }

std::vector<uint8_t> heartbeat() { return {kModule, 0x02, 0x00, 0x01}; }
std::vector<uint8_t> heartbeatAnswer() { return {kModule, 0x02, 0x00, 0x03}; }

bool wroteOnce(FakeTransport& t, const std::vector<uint8_t>& bytes, int timeoutMs = 10000) {
  for (int waited = 0; waited <= timeoutMs; waited += 5) {
    auto w = t.written();
    if (std::find(w.begin(), w.end(), bytes) != w.end()) return true;
    aTime_MSSleep(5);
  }
  return false;
}

// One caller puts numbered packets while the device sends heartbeats, whose
// answers the receive thread queues: some puts find the queue busy and are
// queued, others go straight out. The wire must carry them in put order.
TEST(LinkCallerIO, DirectWritesKeepTheOrderOfQueuedPackets) {
  FakeTransport t;
  t.slowEvery = 5;  // writes that take a while let the queue fill behind them
  LinkHold hold(aLink_Create(t.streamThatWaits()));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  ASSERT_TRUE(waitForStatus(id, kLinkRunning));
  ASSERT_TRUE(wroteOnce(t, {0xAF, 0x01, 0x01}));

  std::atomic<bool> done{false};
  // Paced so that a slow build (sanitizers) still drains the answers between
  // heartbeats: a device faster than the link keeps the queue busy for good,
  // and no put could go straight out.
  std::thread device([&] {
    while (!done) {
      t.feed(heartbeat());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint64_t out = sLookupLinkByID(id)->outFifo;
  const std::thread::id caller = std::this_thread::get_id();
  // Which way each numbered packet went, in wire order.
  auto sequenced = [&](std::vector<int>& order, bool& direct, bool& queued) {
    std::lock_guard<std::mutex> g(t.m);
    order.clear();
    for (size_t w = 0; w < t.writes.size(); ++w) {
      const auto& b = t.writes[w];
      if (b.size() != 5 || b[0] != kModule || b[2] != kSequenced) continue;
      order.push_back(b[3] << 8 | b[4]);
      (t.writers[w] == caller ? direct : queued) = true;
    }
  };
  // Rounds until both ways were taken (a loaded machine may take one way for a
  // long while), or the order below proves nothing about them.
  constexpr int kRound = 1000, kMaxCount = 20 * kRound;
  std::vector<int> order;
  bool direct = false, queued = false;
  int count = 0;
  while (count < kMaxCount && !(direct && queued)) {
    for (int end = count + kRound; count < end; ++count) {
      ASSERT_EQ(put(id, kModule, {kSequenced, uint8_t(count >> 8), uint8_t(count)}), aErrNone);
      // Bursts of back-to-back puts, each after the queue has drained: a caller
      // that keeps the queue topped up (faster than a loaded or sanitized send
      // thread drains it) would never find it empty, and never write directly.
      if (count % 8 == 7) {
        for (int waited = 0; aPacketFifo_GetLength(out) != 0 && waited < 20000; ++waited)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    sequenced(order, direct, queued);
  }
  done = true;
  device.join();
  aLink_Destroy(&id);
  hold.release();

  sequenced(order, direct, queued);
  ASSERT_EQ(order.size(), size_t(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i) << "at " << i;
  EXPECT_TRUE(direct);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(wroteOnce(t, heartbeatAnswer()));
}

// While a caller waits for its reply and reads the stream itself, a heartbeat
// is answered and not queued, and an unsolicited packet passes the user filter
// before it is queued for a later reader.
TEST(LinkCallerIO, CallerReadingAnswersHeartbeatsAndFiltersBeforeQueueing) {
  FakeTransport t;
  LinkHold hold(aLink_Create(t.streamThatWaits()));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  ASSERT_TRUE(waitForStatus(id, kLinkRunning));
  FilterLog seen;
  seen.inFifo = sLookupLinkByID(id)->inFifo;
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, FilterLog::recordAndPass, &seen), aErrNone);

  std::promise<std::thread::id> readerId;
  auto waiting = std::async(std::launch::async, [&] {
    readerId.set_value(std::this_thread::get_id());
    return own(aLink_AwaitFirst(id, isSequenced, nullptr, 600000));
  });
  const std::thread::id reader = readerId.get_future().get();
  // An unsolicited packet, a byte at a time, until the waiting caller reads
  // the stream (the receive thread hands it over in the middle of a packet).
  const std::vector<uint8_t> unsolicited{kModule, 0x04, 0x77, 0x78, 0x79, 0x7A};
  size_t fed = 0;
  while (fed < unsolicited.size()) {
    t.feed({unsolicited[fed++]});
    if (t.waitForReader(reader, 200)) break;
  }
  ASSERT_TRUE(t.waitForReader(reader, 0)) << "the waiting caller never read the stream";
  t.feed(std::vector<uint8_t>(unsolicited.begin() + static_cast<long>(fed), unsolicited.end()));
  size_t heartbeatAt;
  {
    std::lock_guard<std::mutex> g(t.m);
    heartbeatAt = t.readers.size() + t.input.size();
  }
  t.feed(heartbeat());
  EXPECT_TRUE(wroteOnce(t, heartbeatAnswer()));
  {
    std::lock_guard<std::mutex> g(t.m);
    ASSERT_GE(t.readers.size(), heartbeatAt + 4);
    for (size_t i = heartbeatAt; i < heartbeatAt + 4; ++i) EXPECT_EQ(t.readers[i], reader) << "heartbeat byte " << i;
  }
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  t.feed({kModule, 0x03, kSequenced, 0x00, 0x07});
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  PacketPtr reply = waiting.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data[2], 0x07);

  PacketPtr queued = own(aLink_GetPacket(id));
  ASSERT_TRUE(queued);
  EXPECT_EQ(std::vector<uint8_t>(queued->data, queued->data + queued->dataSize),
            (std::vector<uint8_t>{0x77, 0x78, 0x79, 0x7A}));
  EXPECT_EQ(aLink_GetPacket(id), nullptr);  // the heartbeat was never queued
  std::lock_guard<std::mutex> g(seen.m);
  std::vector<std::vector<uint8_t>> expected{{0x77, 0x78, 0x79, 0x7A}, {0x00, 0x01}, {kSequenced, 0x00, 0x07}};
  EXPECT_EQ(seen.packets, expected);
  // Each packet met the filter before the queue: the unsolicited one found it
  // empty, the later ones found only the unsolicited one there.
  EXPECT_EQ(seen.queuedAtFilter, (std::vector<uint32_t>{0, 1, 1}));
}

// The device's reply, fed when the caller has just looked at the queue and
// found nothing; the receive thread then parses and queues it and lets the
// stream go before the caller takes it.
FakeTransport* gLateTransport = nullptr;
std::atomic<int> gLooks{0};
void replyQueuedBehindTheLook(aLink* link) {
  if (gLooks++ != 0) return;
  gLateTransport->feed({kModule, 0x03, kSequenced, 0x00, 0x09});
  for (int waited = 0; waited < 10000 && aPacketFifo_GetLength(loadShared(link->inFifo)) == 0; ++waited)
    aTime_MSSleep(1);
  // The receive thread leaves the stream once the packet is queued.
  std::lock_guard<std::mutex> r(link->reading);
}

// A packet another reader queued between a caller's look at the queue and its
// taking of the stream is found at once, not after the await's bound: nothing
// more comes on the stream for it.
TEST(LinkCallerIO, ReplyQueuedAsTheCallerTakesTheStreamIsFound) {
  FakeTransport t;
  LinkHold hold(aLink_Create(t.streamThatWaits()));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  ASSERT_TRUE(waitForStatus(id, kLinkRunning));
  gLateTransport = &t;
  gLooks = 0;
  aLink_AwaitLookedHook = replyQueuedBehindTheLook;
  PacketPtr reply = own(aLink_AwaitFirst(id, isSequenced, nullptr, 3000));
  aLink_AwaitLookedHook = nullptr;
  ASSERT_GE(gLooks.load(), 1);
  ASSERT_TRUE(reply) << "the queued reply was not found within the await's bound";
  EXPECT_EQ(reply->data[2], 0x09);
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

enum class Ending { Stop, Destroy, Reset };

struct EndingCase {
  const char* name;
  Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class CallerWaiting : public ::testing::TestWithParam<EndingCase> {};

// A caller reading the stream in a long await when the link is stopped,
// destroyed or reset: the await ends with nothing, the stop completes, and the
// link (after a reset) works again; the stream is never used after it went.
TEST_P(CallerWaiting, EndsWhenTheLinkStops) {
  Sim sim({"--tcp", "0", "--heartbeat", "0"});
  LinkHold hold(aLink_CreateTCPIP(kSerial, loopback(), sim.port()));
  int32_t id = hold;
  ASSERT_NE(id, 0);
  ASSERT_EQ(readSerialNumber(id), kSerial);  // the link runs and answers

  // Across a reset the await goes on (as it did before callers read): it ends
  // at its own bound, on the new stream.
  const uint32_t bound = GetParam().ending == Ending::Reset ? 3000 : 600000;
  auto waiting =
      std::async(std::launch::async, [id, bound] { return own(aLink_AwaitFirst(id, isSequenced, nullptr, bound)); });
  // Bounded: the caller has begun waiting (and reading) by then, or the ending
  // below races its start, which must hold as well.
  aTime_MSSleep(50);
  switch (GetParam().ending) {
    case Ending::Stop:
      EXPECT_EQ(aLink_Stop(sLookupLinkByID(id).get()), aErrNone);
      break;
    case Ending::Destroy:
      EXPECT_EQ(aLink_Destroy(&id), aErrNone);
      hold.release();
      break;
    case Ending::Reset:
      EXPECT_EQ(aLink_Reset(id), aErrNone);
      break;
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the waiting caller never ended";
  EXPECT_FALSE(waiting.get());
  if (GetParam().ending == Ending::Reset) {
    EXPECT_EQ(readSerialNumber(id), kSerial);
  }
}

INSTANTIATE_TEST_SUITE_P(LinkCallerIO, CallerWaiting,
                         ::testing::Values(EndingCase{"Stop", Ending::Stop}, EndingCase{"Destroy", Ending::Destroy},
                                           EndingCase{"Reset", Ending::Reset}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

}  // namespace
