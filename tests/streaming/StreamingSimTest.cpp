// Streaming end to end against the device simulator: entity callbacks, the value
// cache behind the getters, the device's streaming state, a refused enable, and
// a Link destroyed (from another thread, or from its own callback) while
// callbacks run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../objects/ObjectsTestSupport.h"
#include "TestSupport.h"

using namespace CoreLatch;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
using objtest::kModule;

// Every test but the order test loads this one device description; the order test writes its own.
std::string deviceFile() { return cltest::sourcePath("tools/corelatch-sim/devices/all-entities.json"); }

// Filled from the link's callback thread and read by the test, so each vector is touched only
// under m, and the three stay the same length because callback appends to all of them in one
// locked step.
struct Collected {
  std::mutex m;
  std::vector<uint32_t> values;
  std::vector<uint64_t> stamps;
  std::vector<uint8_t> options;

  // Packets that getStreamSample rejects are skipped, so only samples with a value are recorded;
  // byte 1 of a sample packet is its option, which the first test checks against the registered
  // one.
  static uint8_t callback(const aPacket* p, void* ref) {
    Collected& c = *static_cast<Collected*>(ref);
    uint64_t ts = 0;
    unsigned v = 0;
    if (Link::getStreamSample(p, &ts, &v, nullptr) != aErrNone) return 0;
    std::lock_guard<std::mutex> g(c.m);
    c.values.push_back(v);
    c.stamps.push_back(ts);
    c.options.push_back(p->data[1]);
    return 0;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return values.size();
  }
  // Polls every 10 ms for up to 1000 rounds, about ten seconds, and only reports whether n entries
  // arrived; the caller decides whether that fails the test.
  bool waitFor(size_t n) {
    for (int i = 0; i < 1000 && size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return size() >= n;
  }
};

class OnSimulator : public ::testing::Test {
 protected:
  // extra goes after the fixed arguments, so a test adds its stream rate or refusal rule; the
  // simulator's port is read back through sim->port() rather than fixed.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args{"--tcp", "0", "--heartbeat", "0", "--device", deviceFile()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<linktest::Sim>(args);
    module = std::make_unique<Module>(2, static_cast<unsigned char>(0));
    ASSERT_EQ(objtest::connectTcp(*module, kSerial, sim->port()), aErrNone);
  }
  std::unique_ptr<linktest::Sim> sim;
  std::unique_ptr<Module> module;
};

TEST_F(OnSimulator, AnEntityStreamsIntoItsCallbackAndItsGettersReadTheCache) {
  start({"--stream-rate", "50"});
  Link& link = *module->getLink();
  // Preset to 9 so that a reading of 0 shows isLinkStreaming wrote it.
  unsigned char streaming = 9;
  ASSERT_EQ(link.isLinkStreaming(kModule, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);

  PortClass port;
  port.init(module.get(), 1);
  Collected seen;
  // The first three samples must each carry value 5 and option byte 5, with strictly rising
  // timestamps.
  ASSERT_EQ(port.registerOptionCallback(5, true, Collected::callback, &seen), aErrNone);
  ASSERT_TRUE(seen.waitFor(3));
  {
    std::lock_guard<std::mutex> g(seen.m);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(seen.values[i], 5u);
      EXPECT_EQ(seen.options[i], 5);
      if (i) {
        EXPECT_GT(seen.stamps[i], seen.stamps[i - 1]);
      }
    }
  }
  // One registration is enough to turn the link's streaming state on.
  ASSERT_EQ(link.isLinkStreaming(kModule, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);

  // The mark makes count() look only at traffic after it; fresh or stale are both accepted because
  // a sample may or may not have come since the last read, but the request pattern must not
  // appear.
  const size_t before = sim->mark();
  unsigned char enabled = 0;
  const aErr got = port.getEnabled(&enabled);
  EXPECT_TRUE(got == aErrNone || got == aErrStreamStale) << got;
  EXPECT_EQ(enabled, 5);
  EXPECT_EQ(sim->count("25 45 21", before), 0u) << "answered from the cache";

  // The whole entity: every readable option streams; the status lists them.
  ASSERT_EQ(port.setStreamEnabled(1), aErrNone);
  // Polls every 10 ms, up to 200 rounds, until the status lists option 1 of index 1 with
  // 0xFFFFFFFE; up to 64 entries fit.
  Link::StreamStatusEntry entries[64];
  unsigned count = 0;
  bool haveVoltage = false;
  for (int i = 0; i < 200 && !haveVoltage; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(port.getStreamStatus(entries, 64, &count), aErrNone);
    for (unsigned e = 0; e < count; ++e)
      if (entries[e].key == Link::createStreamKey(kModule, 0x25, 1, 1, 0))
        haveVoltage = entries[e].value == 0xFFFFFFFEu;
  }
  EXPECT_TRUE(haveVoltage) << "PortClass option 1 streams as -2";

  // Turning off the whole entity empties every key, so the streaming state falls back to 0 and the
  // same getter has to query the device again.
  ASSERT_EQ(port.setStreamEnabled(0), aErrNone);
  ASSERT_EQ(link.isLinkStreaming(kModule, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  const size_t after = sim->mark();
  EXPECT_EQ(port.getEnabled(&enabled), aErrNone);
  EXPECT_TRUE(sim->seen("25 45 21", 1, after)) << "without streams the getter asks the device";
}

TEST_F(OnSimulator, AnEnableTheDeviceRefusesLeavesNoRegistration) {
  start({"--stream-refuse", "37.*.2=5"});
  Link& link = *module->getLink();
  Collected seen;
  // Option 2 is refused with aErrBusy and leaves no key, yet option 3 of the same command
  // registers and delivers a sample, so one refusal does not block the rest.
  EXPECT_EQ(link.registerStreamCallback(kModule, 0x25, 2, 1, true, Collected::callback, &seen), aErrBusy);
  EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  EXPECT_EQ(link.registerStreamCallback(kModule, 0x25, 3, 1, true, Collected::callback, &seen), aErrNone);
  EXPECT_TRUE(seen.waitFor(1));
}

TEST_F(OnSimulator, SamplesAsFastAsTheLinkTakesThemArriveInOrder) {
  cltest::TempDir dir;
  cltest::writeFile(dir / "count.json", R"({"streaming": {"rate": 0, "count": true},
    "entities": [{"class": "RailClass", "options": [{"option": 1, "form": "i32", "value": 0}]}]})");
  sim = std::make_unique<linktest::Sim>(
      std::vector<std::string>{"--tcp", "0", "--heartbeat", "0", "--device", dir / "count.json"});
  module = std::make_unique<Module>(2, static_cast<unsigned char>(0));
  ASSERT_EQ(objtest::connectTcp(*module, kSerial, sim->port()), aErrNone);
  RailClass rail;
  rail.init(module.get(), 0);
  Collected seen;
  ASSERT_EQ(rail.registerOptionCallback(1, true, Collected::callback, &seen), aErrNone);
  // Up to ten seconds of polling for 2000 samples; values must rise strictly, while an equal
  // timestamp passes and only a step back fails.
  ASSERT_TRUE(seen.waitFor(2000));
  {
    std::lock_guard<std::mutex> g(seen.m);
    for (size_t i = 1; i < seen.values.size(); ++i) {
      ASSERT_GT(seen.values[i], seen.values[i - 1]) << "sample " << i;
      ASSERT_GE(seen.stamps[i], seen.stamps[i - 1]) << "sample " << i;
    }
  }
  // Only the order is asked here: on a loaded machine the flood may hold the
  // disable's acknowledgement past its wait, which other tests look at.
  rail.registerOptionCallback(1, false, nullptr, nullptr);
}

// Callbacks that take a while and look at their reference; the test frees the
// reference right after the Link is gone, so a late callback would touch freed
// memory (the sanitizer builds see it) and counts would move.
struct Busy {
  // Callbacks in progress; a non-zero value once the Link is deleted means one outlived it.
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  // Handed over once: the exchange to nullptr lets only one callback take and delete the module,
  // even if several pass the count check.
  std::atomic<Module*> deleteFromCallbackAt{nullptr};
  int deleteAfter = 0;
  std::atomic<int> deletedAt{0};
  // Written on every call, so a callback running after Busy is freed touches freed memory.
  std::vector<int> scratch = std::vector<int>(64, 0);

  static uint8_t callback(const aPacket*, void* ref) {
    Busy& b = *static_cast<Busy*>(ref);
    b.inside++;
    const int n = ++b.calls;
    for (int& x : b.scratch) x += n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // longer than the link takes to go
    if (b.deleteAfter && n >= b.deleteAfter)
      if (Module* m = b.deleteFromCallbackAt.exchange(nullptr)) {
        delete m;
        b.deletedAt = n;
      }
    b.inside--;
    return 0;
  }
};

TEST_F(OnSimulator, ALinkDestroyedFromAnotherThreadWhileCallbacksRunStopsThemFirst) {
  start({"--stream-rate", "0"});
  auto busy = std::make_unique<Busy>();
  PortClass port;
  port.init(module.get(), 0);
  ASSERT_EQ(port.registerOptionCallback(0xFF, true, Busy::callback, busy.get()), aErrNone);
  // Waits up to 1000 rounds of 5 ms for five calls, so the deletion lands while callbacks keep
  // coming.
  for (int i = 0; i < 1000 && busy->calls < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(busy->calls, 5);
  // release() keeps the fixture from deleting the module a second time; the join makes the
  // deletion finish before the checks.
  Module* m = module.release();
  std::thread([m] { delete m; }).join();
  EXPECT_EQ(busy->inside, 0) << "no callback runs once the Link is gone";
  const int calls = busy->calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(busy->calls, calls) << "and none starts later";
  // Busy is freed before the last getter, so a still-running callback would touch freed memory;
  // the port outlives its module and is expected to answer aErrResource instead of reaching a
  // device.
  busy.reset();
  unsigned char enabled = 0;
  EXPECT_EQ(port.getEnabled(&enabled), aErrResource) << "the entity sees its module gone";
}

TEST_F(OnSimulator, ALinkDestroyedByItsOwnCallbackEndsItsStreams) {
  start({"--stream-rate", "0"});
  auto busy = std::make_unique<Busy>();
  busy->deleteAfter = 3;
  PortClass port;
  port.init(module.get(), 0);
  ASSERT_EQ(port.registerOptionCallback(0xFF, true, Busy::callback, busy.get()), aErrNone);
  // Set only after registration, so earlier callbacks see nullptr; the first call numbered 3 or
  // later that finds the module deletes it, so deletedAt may exceed 3.
  busy->deleteFromCallbackAt = module.release();
  // Waits up to 2000 rounds of 5 ms for the deletion and for the deleting callback to leave; 50 ms
  // later no call may follow it.
  for (int i = 0; i < 2000 && (busy->deletedAt == 0 || busy->inside); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(busy->deletedAt, 0);
  ASSERT_EQ(busy->inside, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(busy->calls, busy->deletedAt) << "no callback after the one that destroyed the Link";
}

}  // namespace
