// The reader token's state table, driven from two threads: who may take it,
// which events end a wait, and that a caller arriving ends the receive
// thread's watch. Waits here have bounds far beyond the test's time limit: a
// lost wake-up shows as a test that never ends, not as a slow pass.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/aLinkReader.h"

namespace {

constexpr uint32_t kForever = 600000;  // ms: only a wake-up ends such a wait

bool wakeSignalled(const aLinkReader& reader) {
  pollfd p{reader.wakeFd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Free -> held by one thread -> Free: the other thread's tryTake fails while it
// is held and succeeds after the release.
TEST(LinkReader, TheTokenHasOneHolderAtATime) {
  aLinkReader reader;
  reader.open();
  ASSERT_TRUE(reader.tryTake());
  bool otherTook = true;
  std::thread([&] {
    otherTook = reader.tryTake();
    if (otherTook) reader.release();
  }).join();
  EXPECT_FALSE(otherTook);
  reader.release();
  std::thread([&] {
    otherTook = reader.tryTake();
    if (otherTook) reader.release();
  }).join();
  EXPECT_TRUE(otherTook);
}

// Each event ends a caller's wait for an event; the wait counts it.
struct EventCase {
  const char* name;
  void (*fire)(aLinkReader& reader);
  bool stillOpen;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class LinkReaderEvent : public testing::TestWithParam<EventCase> {};

TEST_P(LinkReaderEvent, EndsAWaitingCallersWait) {
  aLinkReader reader;
  reader.open();
  const uint64_t seen = reader.events();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    aLinkReader::Visit visit(reader);
    reader.awaitEvent(seen, kForever);
    returned = true;
  });
  // The event must find the caller counted (signalIfWaited looks at that).
  while (reader.callersWaiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  GetParam().fire(reader);
  caller.join();
  EXPECT_TRUE(returned.load());
  EXPECT_NE(reader.events(), seen);
  // After the close, a wait ends at once; while open it waits for the next event.
  if (!GetParam().stillOpen) reader.awaitEvent(reader.events(), kForever);
}

INSTANTIATE_TEST_SUITE_P(Events, LinkReaderEvent,
                         testing::Values(EventCase{"packet_queued", [](aLinkReader& r) { r.signalIfWaited(); }, true},
                                         EventCase{"reader_left", [](aLinkReader& r) { r.signal(); }, true},
                                         EventCase{"stop", [](aLinkReader& r) { r.close(); }, false}),
                         [](const testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// With no caller waiting, a queued packet is no event: nobody is woken for it.
TEST(LinkReader, APacketQueuedWithNobodyWaitingIsNoEvent) {
  aLinkReader reader;
  reader.open();
  const uint64_t seen = reader.events();
  reader.signalIfWaited();
  EXPECT_EQ(reader.events(), seen);
}

// The receive thread parked while callers read wakes at the stop.
TEST(LinkReader, TheStopEndsTheParkedThreadsWait) {
  aLinkReader reader;
  reader.open();
  const uint64_t before = reader.events();
  std::atomic<bool> parked{false};
  std::thread thread([&] {
    parked = true;
    reader.park(kForever);
  });
  while (!parked) std::this_thread::yield();
  // A close before the park begins makes the park end at once: no order of
  // the two is lost.
  reader.close();
  thread.join();
  // Waiting callers see the stop as an event too.
  EXPECT_NE(reader.events(), before);
}

// Free -> Watching -> Free: a caller that arrives wakes the watching thread; a
// watch may not begin once a caller came since the thread looked.
TEST(LinkReader, ACallerArrivingEndsTheWatch) {
  aLinkReader reader;
  reader.open();
  ASSERT_GE(reader.wakeFd(), 0);
  const uint32_t looked = reader.visits();
  ASSERT_TRUE(reader.beginWatch(looked));
  EXPECT_FALSE(wakeSignalled(reader));
  std::thread([&] { aLinkReader::Visit visit(reader); }).join();
  EXPECT_TRUE(wakeSignalled(reader));
  reader.endWatch();
  reader.consumeWake();
  EXPECT_FALSE(wakeSignalled(reader));
  // The caller came after the look: the next watch must not begin on it.
  EXPECT_FALSE(reader.beginWatch(looked));
  reader.endWatch();
  EXPECT_TRUE(reader.beginWatch(reader.visits()));
  reader.endWatch();
}

// Two threads taking turns as callers do: look, take the token if free, else
// wait for the holder's release. Never two holders; both get through all
// their rounds (a lost release would leave one waiting forever).
TEST(LinkReader, TwoCallersHandTheTokenOverWithoutLosingARelease) {
  aLinkReader reader;
  reader.open();
  constexpr int kRounds = 5000;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  auto caller = [&](int* held) {
    aLinkReader::Visit visit(reader);
    while (*held < kRounds) {
      const uint64_t seen = reader.events();
      if (reader.tryTake()) {
        if (holders.fetch_add(1) != 0) overlaps++;
        ++*held;
        holders.fetch_sub(1);
        reader.release();
        reader.signal();
        std::this_thread::yield();
      } else {
        reader.awaitEvent(seen, kForever);
      }
    }
  };
  int heldA = 0, heldB = 0;
  std::thread a(caller, &heldA), b(caller, &heldB);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(heldA, kRounds);
  EXPECT_EQ(heldB, kRounds);
}

}  // namespace
