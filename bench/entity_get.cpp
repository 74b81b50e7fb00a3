// An entity get through the object interface (SystemClass::getSerialNumber)
// against the same request and reply through the bare link it uses, interleaved
// in one loop: the counters give the mean round trip of each and their ratio.
// Then a 3 KB bytes read (128 packets) in packets per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CoreLatch.h"
#include "in_turns.h"
#include "SimProcess.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModule = 6;
const uint8_t kRequest[] = {0x03, 0x49, 0x20};  // system entity, get option 9

uint8_t isSerialReply(const aPacket* p, void*) {
  return p->address == kModule && p->dataSize == 7 && p->data[0] == 0x03 && p->data[1] == 0x09 &&
         (p->data[2] & 0x1F) == 0;
}

bool bareGet(int32_t id, const aPacket* request) {
  aLink_PutPacket(id, request);
  aPacket* reply = aLink_AwaitFirst(id, isSerialReply, nullptr, 1000);
  const bool ok = reply && aUEI_RetrieveInt(reply->data + 3) == kSerial;
  aPacket_Destroy(&reply);
  return ok;
}

std::vector<std::string> simArgs() {
  return {"--tcp", "0",        "--heartbeat",
          "0",     "--device", std::string(CL_SOURCE_DIR) + "/tools/corelatch-sim/devices/all-entities.json"};
}

bool connect(CoreLatch::Module& module, uint16_t port) {
  CoreLatch::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  module.setConfig(config);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = kSerial;
  spec.ip_address = htonl(INADDR_LOOPBACK);
  spec.ip_port = port;
  return module.connectFromSpec(spec) == aErrNone;
}

void BM_EntityGet_SystemClassVersusBareLink(benchmark::State& state) {
  cltest::SimProcess sim(simArgs());
  CoreLatch::Module module(2, static_cast<unsigned char>(0));
  if (!connect(module, sim.port())) {
    state.SkipWithError("no connection to the simulator");
    return;
  }
  // The same engine link, one more holder of it.
  int32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  CoreLatch::SystemClass system;
  system.init(&module, 0);
  aPacket* request = aPacket_CreateWithData(kModule, sizeof kRequest, kRequest);
  auto entityGet = [&] {
    unsigned int serial = 0;
    return system.getSerialNumber(&serial) == aErrNone && serial == kSerial;
  };
  const linkbench::TurnTimes t = linkbench::timeInTurns(
      state, entityGet, "entity get failed", [&] { return bareGet(id, request); }, "bare get failed");
  state.counters["entity_us"] = t.firstUs;
  state.counters["bare_us"] = t.secondUs;
  state.counters["ratio"] = t.firstUs / t.secondUs;
  aPacket_Destroy(&request);
  aLink_Destroy(&id);
}
BENCHMARK(BM_EntityGet_SystemClassVersusBareLink)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BytesRead3KB(benchmark::State& state) {
  cltest::SimProcess sim(simArgs());
  CoreLatch::Module module(2, static_cast<unsigned char>(0));
  if (!connect(module, sim.port())) {
    state.SkipWithError("no connection to the simulator");
    return;
  }
  CoreLatch::PortClass port;
  port.init(&module, 0);
  std::vector<unsigned char> value(3072, 'v'), buffer(4096);
  if (port.setName(value.data(), static_cast<unsigned>(value.size())) != aErrNone) {
    state.SkipWithError("cannot store the value");
    return;
  }
  int64_t packets = 0;
  for (auto _ : state) {
    unsigned int count = 0;
    if (port.getName(buffer.data(), static_cast<unsigned>(buffer.size()), &count) != aErrNone || count != 3072)
      state.SkipWithError("bytes read failed");
    packets += 3072 / 24;
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3072);
}
// Rates over wall time: the reader mostly waits for the device.
BENCHMARK(BM_BytesRead3KB)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
