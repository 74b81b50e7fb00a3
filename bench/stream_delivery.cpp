// Stream delivery: samples per second that reach a Link's stream callback with
// the simulator streaming as fast as the link takes them, against packets per
// second a bare engine link hands to a reader in the same setting (windows of
// each, taken in turns); samples lost on either side are counted (each sample
// carries the one before plus 1). Then the cost the stream filter adds to a
// request and reply that is no stream packet: round trips with a stream
// registered (filter installed) against round trips without, in turns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CoreLatch.h"
#include "SimProcess.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kOtherSerial = 0x40F5849B;  // links are shared by serial number: two devices need two
constexpr uint8_t kModule = 6;
constexpr uint8_t kRail = 0x20;  // RailClass, option 1: a 32-bit value

// A device with one counting option, streaming it as fast as the link allows.
std::string deviceFile() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/stream-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    path = std::string(dir) + "/count.json";
    std::atexit([] {  // leave no folder behind
      std::remove(path.c_str());
      std::remove(path.substr(0, path.rfind('/')).c_str());
    });
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(R"({"streaming": {"rate": 0, "count": true},
      "entities": [{"class": "RailClass", "options": [{"option": 1, "form": "i32"}]}]})",
               f);
    std::fclose(f);
  }
  return path;
}

linkSpec tcp(uint16_t port, uint32_t serial) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.ip_address = htonl(INADDR_LOOPBACK);
  spec.ip_port = port;
  return spec;
}

bool connect(CoreLatch::Module& module, uint16_t port, uint32_t serial = kSerial) {
  CoreLatch::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  module.setConfig(config);
  return module.connectFromSpec(tcp(port, serial)) == aErrNone;
}

void control(int32_t id, bool on) {
  const uint8_t d[] = {0x5D, static_cast<uint8_t>(on ? 0x81 : 0x82), 0x20, kModule, kRail, 1, 0};
  aPacket* p = aPacket_CreateWithData(kModule, sizeof d, d);
  aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
}

uint32_t valueOf(const aPacket* p) { return aUEI_RetrieveInt(p->data + 12); }

// Samples reaching a callback; the values say how many the device sent meanwhile.
struct Counter {
  std::atomic<uint64_t> samples{0};
  std::atomic<uint32_t> last{0};
  static uint8_t callback(const aPacket* p, void* ref) {
    Counter& c = *static_cast<Counter*>(ref);
    c.last = valueOf(p);
    c.samples++;
    return 0;
  }
};

// Per window: what arrived at the link (the device's count advanced by that
// much; every sample it sends arrives, TCP loses nothing) and what reached the
// reader or the callback. A bare link's queue is emptied when a reader falls
// more than 1000 packets behind; the callback ring drops when 499 wait.
void BM_StreamSamplesToCallbackVersusBareLink(benchmark::State& state) {
  const auto window = std::chrono::milliseconds(500);
  cltest::SimProcess bareSim({"--tcp", "0", "--heartbeat", "0", "--device", deviceFile()});
  cltest::SimProcess linkSim({"--tcp", "0", "--heartbeat", "0", "--serial", "40F5849B", "--device", deviceFile()});
  int32_t bare = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), bareSim.port());
  CoreLatch::Module module(2, static_cast<unsigned char>(0));
  if (!bare || !connect(module, linkSim.port(), kOtherSerial)) {
    state.SkipWithError("no connection to the simulator");
    return;
  }
  CoreLatch::Link& link = *module.getLink();
  uint64_t bareArrived = 0, bareRead = 0, linkArrived = 0, linkDelivered = 0;
  clock_type::duration bareTime{}, linkTime{};
  for (auto _ : state) {
    // The bare link: a reader takes every packet from its queue.
    control(bare, true);
    uint32_t firstValue = 0, lastValue = 0;
    for (bool started = false; !started;) {  // the acknowledgement, then samples
      aPacket* p = aLink_AwaitPacket(bare, 1000);
      if (!p) break;
      if (p->dataSize == 17) started = true, firstValue = lastValue = valueOf(p);
      aPacket_Destroy(&p);
    }
    const auto b0 = clock_type::now();
    while (clock_type::now() - b0 < window) {
      aPacket* p = aLink_AwaitPacket(bare, 1000);
      if (!p) break;
      if (p->dataSize == 17) {
        lastValue = valueOf(p);
        ++bareRead;
      }
      aPacket_Destroy(&p);
    }
    bareTime += clock_type::now() - b0;
    bareArrived += lastValue - firstValue;
    control(bare, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    aLink_DrainPackets(
        bare, [](const aPacket*, void*) -> uint8_t { return 1; }, nullptr);

    // The Link: samples reach a callback on its callback thread.
    Counter counter;
    if (link.registerStreamCallback(kModule, kRail, 1, 0, true, Counter::callback, &counter) != aErrNone) {
      state.SkipWithError("stream enable failed");
      break;
    }
    while (counter.samples == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const uint64_t s0 = counter.samples;
    const uint32_t v0 = counter.last;
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(window);
    const uint64_t s1 = counter.samples;
    const uint32_t v1 = counter.last;
    linkTime += clock_type::now() - t0;
    link.registerStreamCallback(kModule, kRail, 1, 0, false, nullptr, nullptr);
    linkDelivered += s1 - s0;
    linkArrived += v1 - v0;
  }
  const double bareSeconds = std::chrono::duration<double>(bareTime).count();
  const double linkSeconds = std::chrono::duration<double>(linkTime).count();
  state.counters["bare_received_per_s"] = bareArrived / bareSeconds;
  state.counters["bare_reader_per_s"] = bareRead / bareSeconds;
  state.counters["link_received_per_s"] = linkArrived / linkSeconds;
  state.counters["callback_per_s"] = linkDelivered / linkSeconds;
  state.counters["callback_vs_bare"] = (linkDelivered / linkSeconds) / (bareArrived / bareSeconds);
  state.counters["ring_dropped"] = static_cast<double>(linkArrived - linkDelivered);
  aLink_Destroy(&bare);
}
BENCHMARK(BM_StreamSamplesToCallbackVersusBareLink)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

uint8_t isSerialReply(const aPacket* p, void*) {
  return p->address == kModule && p->dataSize == 7 && p->data[0] == 0x03 && p->data[1] == 0x09;
}

void BM_RequestReplyWithAndWithoutStreamFilter(benchmark::State& state) {
  // A stream enabled at one sample a second: the filter is installed and sees
  // every reply, the samples themselves are too rare to matter.
  cltest::SimProcess sim({"--tcp", "0", "--heartbeat", "0", "--stream-rate", "1", "--device", deviceFile()});
  CoreLatch::Module module(2, static_cast<unsigned char>(0));
  if (!connect(module, sim.port())) {
    state.SkipWithError("no connection to the simulator");
    return;
  }
  CoreLatch::Link& link = *module.getLink();
  int32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());  // the same engine link
  const uint8_t request[] = {0x03, 0x49, 0x20};
  aPacket* get = aPacket_CreateWithData(kModule, sizeof request, request);
  auto roundTrips = [&](int n) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) {
      aLink_PutPacket(id, get);
      aPacket* reply = aLink_AwaitFirst(id, isSerialReply, nullptr, 1000);
      if (!reply) state.SkipWithError("no reply");
      aPacket_Destroy(&reply);
    }
    return clock_type::now() - t0;
  };
  clock_type::duration with{}, without{};
  int64_t trips = 0;
  constexpr int kBlock = 200;
  bool withFirst = true;
  for (auto _ : state) {
    // Turn about which goes first, so that neither always follows a stream command.
    if (!withFirst) without += roundTrips(kBlock);
    if (link.enableStream(kModule, kRail, 1, 0, true) != aErrNone) state.SkipWithError("stream enable failed");
    with += roundTrips(kBlock);
    link.enableStream(kModule, kRail, 1, 0, false);
    if (withFirst) without += roundTrips(kBlock);
    withFirst = !withFirst;
    trips += kBlock;
  }
  const double withUs = std::chrono::duration<double, std::micro>(with).count() / trips;
  const double withoutUs = std::chrono::duration<double, std::micro>(without).count() / trips;
  state.counters["with_filter_us"] = withUs;
  state.counters["without_filter_us"] = withoutUs;
  state.counters["added_percent"] = 100.0 * (withUs - withoutUs) / withoutUs;
  aPacket_Destroy(&get);
  aLink_Destroy(&id);
}
BENCHMARK(BM_RequestReplyWithAndWithoutStreamFilter)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

// What the filter does with a packet that is no stream packet: the test that
// lets it through (per packet, to set against a round trip of tens of µs).
void BM_FilterTestOfAReply(benchmark::State& state) {
  const uint8_t reply[] = {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A};
  aPacket* p = aPacket_CreateWithData(kModule, sizeof reply, reply);
  for (auto _ : state) {
    CoreLatch::Link::STREAM_PACKET kind;
    benchmark::DoNotOptimize(CoreLatch::Link::getStreamPacketType(p, &kind));
  }
  aPacket_Destroy(&p);
}
BENCHMARK(BM_FilterTestOfAReply);

}  // namespace
