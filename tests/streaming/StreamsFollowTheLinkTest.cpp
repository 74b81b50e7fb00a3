// Stream registrations against the device simulator when the link changes
// under them, with sharing on and off: a reconnect and a reset enable them on
// the device again, a module reached through a router streams beside the
// router, and getters read the value cache while samples pour in. The device
// counts its samples (each one more than the one before), so a lost, stale or
// repeated sample shows in the values.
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

using objtest::kModule;
constexpr uint8_t kRailCommand = 32;
constexpr uint8_t kBehind = 8;           // a module on the router's network
constexpr uint32_t kBehindBuild = 5000;  // where its build option starts counting

struct Samples {
  std::mutex m;
  std::vector<uint32_t> values;

  static uint8_t callback(const aPacket* p, void* ref) {
    Samples& s = *static_cast<Samples*>(ref);
    unsigned v = 0;
    if (Link::getStreamSample(p, nullptr, &v, nullptr) != aErrNone) return 0;
    std::lock_guard<std::mutex> g(s.m);
    s.values.push_back(v);
    return 0;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return values.size();
  }
  std::vector<uint32_t> from(size_t at) {
    std::lock_guard<std::mutex> g(m);
    return std::vector<uint32_t>(values.begin() + static_cast<long>(std::min(at, values.size())), values.end());
  }
  bool waitFor(size_t n) {
    for (int i = 0; i < 1000 && size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return size() >= n;
  }
  // No sample came for a while: what was on its way has been delivered.
  void quiet() {
    size_t before = size();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t now = size();
      if (now == before) return;
      before = now;
    }
  }
};

// Each value is one more than the one before.
::testing::AssertionResult consecutive(const std::vector<uint32_t>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] != v[i - 1] + 1)
      return ::testing::AssertionFailure() << "sample " << i << " is " << v[i] << " after " << v[i - 1];
  return ::testing::AssertionSuccess();
}

uint32_t freshSerial() {
  static std::atomic<uint32_t> next{0x5C000001};
  return next++;
}

// Param: sharing on (the default configuration) or off.
class StreamsFollowTheLink : public ::testing::TestWithParam<bool> {
 protected:
  void start(int rate) {
    cltest::writeFile(dir / "device.json", R"({"streaming": {"rate": )" + std::to_string(rate) + R"(, "count": true},
      "entities": [{"class": "RailClass", "options": [{"option": 1, "form": "i32", "value": 0}]}],
      "network": [{"serial": "2181F0EE", "module": 8, "build": 5000}]})");
    serial = freshSerial();
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", serial);
    // Heartbeats let a sharing server pass on the samples it gathered.
    sim = std::make_unique<linktest::Sim>(std::vector<std::string>{
        "--tcp", "0", "--serial", hex, "--module", "6", "--heartbeat", "100", "--device", dir / "device.json"});
    router = std::make_unique<Module>(2, static_cast<unsigned char>(0));
    aEtherConfig config;
    config.enabled = GetParam();
    config.fallback = false;
    ASSERT_EQ(router->setConfig(config), aErrNone);
    ASSERT_EQ(router->connectFromSpec(objtest::tcpSpec(serial, sim->port())), aErrNone);
    ASSERT_EQ(router->getModuleAddress(), kModule);
    rail.init(router.get(), 0);
  }
  // The rail's voltage streams into samples from 0 on.
  void streamRail() {
    ASSERT_EQ(rail.registerOptionCallback(1, true, Samples::callback, &samples), aErrNone);
    ASSERT_TRUE(samples.waitFor(5));
    EXPECT_EQ(samples.from(0).front(), 0u);
    EXPECT_TRUE(consecutive(samples.from(0)));
  }

  cltest::TempDir dir;
  uint32_t serial = 0;
  // Declared before the modules: they outlive every callback that fills them.
  Samples samples, buildSamples;
  std::unique_ptr<linktest::Sim> sim;
  std::unique_ptr<Module> router;
  RailClass rail;
};

TEST_P(StreamsFollowTheLink, AReconnectEnablesTheStreamsAgain) {
  start(100);
  streamRail();
  int volts = -1;
  EXPECT_EQ(rail.getVoltage(&volts), aErrNone);

  ASSERT_EQ(router->disconnect(), aErrNone);
  samples.quiet();
  const size_t mark = samples.size();
  ASSERT_EQ(router->reconnect(), aErrNone);
  // A new connection: the device counts from the stored value again.
  ASSERT_TRUE(samples.waitFor(mark + 5)) << "no samples after the reconnect";
  const std::vector<uint32_t> after = samples.from(mark);
  EXPECT_EQ(after.front(), 0u);
  EXPECT_TRUE(consecutive(after));
  EXPECT_EQ(rail.getVoltage(&volts), aErrNone) << "the getter sees new samples";
  EXPECT_GE(volts, static_cast<int>(after.back()));
  EXPECT_LT(volts, static_cast<int>(after.back()) + 50);
}

TEST_P(StreamsFollowTheLink, AResetEnablesTheStreamsAgain) {
  start(100);
  streamRail();
  int volts = -1;
  EXPECT_EQ(rail.getVoltage(&volts), aErrNone);

  // reset() enables the streams again before it returns: the samples of
  // before and after meet at one break in the count, if any.
  const size_t mark = samples.size();
  ASSERT_EQ(router->getLink()->reset(), aErrNone);
  ASSERT_TRUE(samples.waitFor(mark + 20)) << "no samples after the reset";
  const std::vector<uint32_t> all = samples.from(0);
  size_t cut = 1;
  while (cut < all.size() && all[cut] == all[cut - 1] + 1) ++cut;
  const std::vector<uint32_t> after(all.begin() + static_cast<long>(std::min(cut, all.size())), all.end());
  EXPECT_TRUE(consecutive(after)) << "one break at most";
  if (GetParam()) {
    // The server kept its device link: the device counts on.
    if (!after.empty()) {
      EXPECT_GT(after.front(), all[cut - 1]);
    }
  } else {
    ASSERT_GE(after.size(), 10u) << "the device link started afresh";
    EXPECT_EQ(after.front(), 0u);
  }
  EXPECT_EQ(rail.getVoltage(&volts), aErrNone) << "the getter sees new samples";
  EXPECT_GE(volts, static_cast<int>(all.back()));
  const unsigned char match = kRailCommand;
  unsigned char length = 1, out[28];
  EXPECT_EQ(router->getLink()->receivePacket(kModule, &match, &length, out), aErrTimeout)
      << "no sample reached the packet queue";
}

TEST_P(StreamsFollowTheLink, AModuleThroughTheRouterStreamsBesideIt) {
  start(100);
  streamRail();
  Samples& railSamples = samples;

  Module behind(kBehind, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(router.get()), aErrNone);
  SystemClass system;
  system.init(&behind, 0);
  ASSERT_EQ(system.registerOptionCallback(43, true, Samples::callback, &buildSamples), aErrNone);
  const size_t railMark = railSamples.size();
  ASSERT_TRUE(buildSamples.waitFor(5));
  ASSERT_TRUE(railSamples.waitFor(railMark + 5)) << "the router's stream ended";
  EXPECT_EQ(buildSamples.from(0).front(), kBehindBuild);
  EXPECT_TRUE(consecutive(buildSamples.from(0)));
  EXPECT_TRUE(consecutive(railSamples.from(0))) << "nothing of the router's lost";
  unsigned build = 0;
  EXPECT_EQ(system.getBuild(&build), aErrNone);
  EXPECT_GE(build, kBehindBuild + 4);
  int volts = -1;
  EXPECT_EQ(rail.getVoltage(&volts), aErrNone);
  EXPECT_GE(volts, 4);

  // The module's streams end; the router's go on.
  ASSERT_EQ(system.registerOptionCallback(43, false, nullptr, nullptr), aErrNone);
  const size_t buildCount = buildSamples.size();
  const size_t railAfter = railSamples.size();
  ASSERT_TRUE(railSamples.waitFor(railAfter + 5)) << "the router's stream ended with the module's";
  EXPECT_EQ(buildSamples.size(), buildCount);
  EXPECT_TRUE(consecutive(railSamples.from(0)));
  EXPECT_EQ(system.getBuild(&build), aErrNone);
  EXPECT_EQ(build, kBehindBuild) << "without its stream the getter asks the module";
}

INSTANTIATE_TEST_SUITE_P(Sharing, StreamsFollowTheLink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// Getters on two threads read the value cache while the device streams as fast
// as the link takes its samples and the receive thread writes the cache: each
// sees the values only grow, a fresh one always above the last it saw.
TEST(StreamValueCache, GettersReadWhileSamplesPourIn) {
  cltest::TempDir dir;
  cltest::writeFile(dir / "device.json", R"({"streaming": {"rate": 0, "count": true},
    "entities": [{"class": "RailClass", "options": [{"option": 1, "form": "i32", "value": 0}]}]})");
  const uint32_t serial = freshSerial();
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", serial);
  linktest::Sim sim(
      {"--tcp", "0", "--serial", hex, "--module", "6", "--heartbeat", "0", "--device", dir / "device.json"});
  Module module(2, static_cast<unsigned char>(0));
  ASSERT_EQ(objtest::connectTcp(module, serial, sim.port()), aErrNone);
  RailClass rail;
  rail.init(&module, 0);
  ASSERT_EQ(rail.registerOptionCallback(1, true, nullptr, nullptr), aErrNone);

  constexpr uint32_t kEnough = 3000;
  struct Reader {
    uint32_t last = 0;
    int fresh = 0;
    std::string fault;
    void saw(aErr err, uint32_t v) {
      if (!fault.empty()) return;
      if (err == aErrNone) {
        if (fresh && v <= last) fault = "fresh value " + std::to_string(v) + " after " + std::to_string(last);
        ++fresh;
      } else if (err != aErrStreamStale) {
        fault = "answer " + std::to_string(err);
      } else if (v < last) {
        fault = "stale value " + std::to_string(v) + " below " + std::to_string(last);
      }
      last = std::max(last, v);
    }
  };
  Link& link = *module.getLink();
  // Until the first sample the entity getter asks the device.
  unsigned first = 0;
  for (int i = 0; i < 1000 && link.getStreamValue(kModule, kRailCommand, 1, 0, 0, &first) == aErrNotFound; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Reader direct, entity;
  std::thread other([&] {
    for (int i = 0; i < 20000000 && direct.last < kEnough && direct.fault.empty(); ++i) {
      unsigned v = 0;
      const aErr err = link.getStreamValue(kModule, kRailCommand, 1, 0, 0, &v);
      direct.saw(err, v);
    }
  });
  for (int i = 0; i < 20000000 && entity.last < kEnough && entity.fault.empty(); ++i) {
    int v = 0;
    const aErr err = rail.getVoltage(&v);
    entity.saw(err, static_cast<uint32_t>(v));
  }
  other.join();
  EXPECT_EQ(direct.fault, "");
  EXPECT_EQ(entity.fault, "");
  EXPECT_GE(direct.last, kEnough);
  EXPECT_GE(entity.last, kEnough);
  // Freshness is the link's, not a reader's: whoever reads first takes it, so
  // on a loaded machine one reader may see nearly all fresh values.
  EXPECT_GT(direct.fresh + entity.fresh, 2);
}

}  // namespace
