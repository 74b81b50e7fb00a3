// Request/reply through a link sharing server (corelatch-serve in its own
// process) against a direct link to an identical simulator, interleaved in one
// loop; the aggregate rate of three clients at once against one; and how long
// an idle client stream takes to release; and the floor ZeroMQ itself sets: a
// bare request/reply between a DEALER and a ROUTER over loopback TCP, against
// the direct link. Run pinned to one CPU (taskset -c 0) as well as unpinned.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aLink.h"
#include "in_turns.h"
#include "SimProcess.h"
#include "TestSupport.h"

namespace {

constexpr uint8_t kModule = 6;
constexpr uint32_t kSerial = 0x40F5849A;
const uint8_t kEcho[] = {0x17, 1, 2, 3};

uint8_t isEcho(const aPacket* p, void*) { return p->address == kModule && p->dataSize == 4 && p->data[0] == 0x17; }

bool roundTrip(int32_t id, aPacket* request) {
  aLink_PutPacket(id, request);
  aPacket* reply = aLink_AwaitFirst(id, isEcho, nullptr, 1000);
  bool ok = reply != nullptr;
  aPacket_Destroy(&reply);
  return ok;
}

// corelatch-serve on the simulator's device, as a child; its port from its first line.
class ServeChild {
 public:
  explicit ServeChild(uint16_t simPort)
      : proc_(cltest::binPath("corelatch-serve"),
              {"--serial", "40F5849A", "--tcp", "127.0.0.1:" + std::to_string(simPort)}) {
    if (proc_.waitForLine("serving ", 15000) != 0) return;
    const std::string l = proc_.lines().front();
    port_ = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(' ') + 1)));
  }
  uint16_t port() const { return port_; }

 private:
  cltest::ChildProcess proc_;
  uint16_t port_ = 0;
};

void BM_RoundTrip_SharedVersusDirect(benchmark::State& state) {
  cltest::SimProcess forDirect({"--tcp", "0", "--heartbeat", "0"});
  cltest::SimProcess forServer({"--tcp", "0", "--heartbeat", "0"});
  ServeChild serve(forServer.port());
  int32_t direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), forDirect.port());
  int32_t client = serve.port() ? aLink_CreateClient(htonl(INADDR_LOOPBACK), serve.port(), 0) : 0;
  if (direct == 0 || client == 0) {
    state.SkipWithError("no link to the simulator or the server");
    return;
  }
  aPacket* request = aPacket_CreateWithData(kModule, sizeof kEcho, kEcho);
  const linkbench::TurnTimes t = linkbench::timeInTurns(
      state, [&] { return roundTrip(direct, request); }, "direct round trip lost",
      [&] { return roundTrip(client, request); }, "shared round trip lost");
  state.counters["direct_us"] = t.firstUs;
  state.counters["shared_us"] = t.secondUs;
  state.counters["ratio"] = t.secondUs / t.firstUs;
  aPacket_Destroy(&request);
  aLink_Destroy(&client);
  aLink_Destroy(&direct);
}
BENCHMARK(BM_RoundTrip_SharedVersusDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// What one message each way over ZeroMQ's TCP transport costs with nothing
// else on the path: each side has its own context (and I/O thread), as a
// client and a server in two processes do. Every request through a sharing
// server pays this at least once.
void BM_ZeroMqEchoFloor(benchmark::State& state) {
  cltest::SimProcess forDirect({"--tcp", "0", "--heartbeat", "0"});
  int32_t direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), forDirect.port());
  void* serverContext = zmq_ctx_new();
  void* clientContext = zmq_ctx_new();
  void* router = zmq_socket(serverContext, ZMQ_ROUTER);
  void* dealer = zmq_socket(clientContext, ZMQ_DEALER);
  char endpoint[64] = {};
  size_t length = sizeof endpoint;
  const int zero = 0;
  zmq_setsockopt(router, ZMQ_LINGER, &zero, sizeof zero);
  zmq_setsockopt(dealer, ZMQ_LINGER, &zero, sizeof zero);
  if (direct == 0 || zmq_bind(router, "tcp://127.0.0.1:*") != 0 ||
      zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0 || zmq_connect(dealer, endpoint) != 0) {
    state.SkipWithError("no direct link or no ZeroMQ pair");
    return;
  }
  std::thread echo([router] {
    uint8_t identity[256], content[64];
    for (;;) {
      int n = zmq_recv(router, identity, sizeof identity, 0);
      int m = n < 0 ? -1 : zmq_recv(router, content, sizeof content, 0);
      if (m <= 0) break;  // an empty content ends the echo
      zmq_send(router, identity, static_cast<size_t>(n), ZMQ_SNDMORE);
      zmq_send(router, content, static_cast<size_t>(m), 0);
    }
  });
  const uint8_t request[] = {kModule, sizeof kEcho, 0x17, 1, 2, 3};
  aPacket* packet = aPacket_CreateWithData(kModule, sizeof kEcho, kEcho);
  auto echoTrip = [&] {
    uint8_t reply[64];
    return zmq_send(dealer, request, sizeof request, 0) >= 0 && zmq_recv(dealer, reply, sizeof reply, 0) >= 0;
  };
  const linkbench::TurnTimes t = linkbench::timeInTurns(
      state, [&] { return roundTrip(direct, packet); }, "direct round trip lost", echoTrip, "echo lost");
  zmq_send(dealer, "", 0, 0);
  echo.join();
  state.counters["direct_us"] = t.firstUs;
  state.counters["zmq_echo_us"] = t.secondUs;
  state.counters["ratio"] = t.secondUs / t.firstUs;
  aPacket_Destroy(&packet);
  zmq_close(dealer);
  zmq_close(router);
  zmq_ctx_term(clientContext);
  zmq_ctx_term(serverContext);
  aLink_Destroy(&direct);
}
BENCHMARK(BM_ZeroMqEchoFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Round trips per second of n clients at once, each on its own thread and link.
double clientsRate(uint16_t port, int n, double seconds) {
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> trips{0};
  std::vector<std::thread> threads;
  for (int32_t id : ids)
    threads.emplace_back([&, id] {
      aPacket* request = aPacket_CreateWithData(kModule, sizeof kEcho, kEcho);
      while (!stop.load())
        if (roundTrip(id, request)) ++trips;
      aPacket_Destroy(&request);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  for (int32_t id : ids) aLink_Destroy(&id);
  return trips.load() / seconds;
}

void BM_ThreeClientsAgainstOne(benchmark::State& state) {
  cltest::SimProcess sim({"--tcp", "0", "--heartbeat", "0"});
  ServeChild serve(sim.port());
  if (!serve.port()) {
    state.SkipWithError("no server");
    return;
  }
  double one = 0, three = 0;
  int rounds = 0;
  for (auto _ : state) {
    one += clientsRate(serve.port(), 1, 2.0);
    three += clientsRate(serve.port(), 3, 2.0);
    ++rounds;
  }
  state.counters["one_client_per_s"] = one / rounds;
  state.counters["three_clients_per_s"] = three / rounds;
  state.counters["ratio"] = three / one;
}
BENCHMARK(BM_ThreeClientsAgainstOne)->Unit(benchmark::kSecond)->Iterations(2);

// An idle client stream's release: stops its actor and closes its sockets.
void BM_ClientStreamRelease(benchmark::State& state) {
  cltest::SimProcess sim({"--tcp", "0", "--heartbeat", "0"});
  ServeChild serve(sim.port());
  double worstMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    aStream* stream = nullptr;
    aStream_CreateClient(htonl(INADDR_LOOPBACK), serve.port(), &stream);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    aStream_Destroy(&stream);
    worstMs =
        std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_ClientStreamRelease)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
