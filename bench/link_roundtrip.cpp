// Round trip of a small request (debug echo) through the link engine to the
// device simulator, against the same bytes exchanged directly with an identical
// simulator: over loopback TCP (bare blocking-socket ping-pong) and over a pty
// (the bare framed serial stream). Link and bare run in alternating blocks in
// one process; every block gives a ratio, and the counters are medians over the
// blocks. Each block is run both with every thread of the benchmark and of the
// simulators pinned to CPU 0, unpinned, and split (the benchmark's threads on
// CPU 0, the simulators on CPU 1), because the ratio depends mostly on whether
// the threads that hand a request along wake on the same CPU. Unpinned, the
// scheduler may leave one simulator beside the benchmark and the other away
// from it for a whole run, so unpinned ratios scatter from run to run; split
// puts both simulators across from the benchmark, so that each trip crosses
// CPUs the same way for link and bare.
// The serial benchmark also times single round trips after 2 s of silence,
// pinned and unpinned.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "aLink.h"
#include "aTime.h"
#include "SimProcess.h"

namespace {

constexpr uint8_t kModule = 6;
const uint8_t kRequest[] = {kModule, 4, 0x17, 1, 2, 3};  // debug echo
constexpr int kBlock = 200;                              // round trips per block
constexpr int kBlocks = 15;                              // blocks per mode
// Trips after idle per mode, each of the link and the bare stream, each after
// 2 s of silence. CL_BENCH_IDLE_TRIPS asks for more trips, CL_BENCH_IDLE_MS for
// another silence (short ones give many trips in little time).
int envOr(const char* name, int otherwise) {
  const char* n = getenv(name);
  return n && atoi(n) > 0 ? atoi(n) : otherwise;
}
int idleTrips() { return envOr("CL_BENCH_IDLE_TRIPS", 12); }
uint32_t idleMs() { return static_cast<uint32_t>(envOr("CL_BENCH_IDLE_MS", 2000)); }

using Clock = std::chrono::steady_clock;

uint8_t anyPacket(const aPacket*, void*) { return 1; }
uint8_t isEcho(const aPacket* p, void*) { return p->address == kModule && p->dataSize == 4 && p->data[0] == 0x17; }

bool linkRoundTrip(int32_t id, aPacket* request) {
  aLink_PutPacket(id, request);
  aPacket* reply = aLink_AwaitFirst(id, isEcho, nullptr, 1000);
  bool ok = reply != nullptr;
  aPacket_Destroy(&reply);
  return ok;
}

bool socketRoundTrip(int fd) {
  if (send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) != sizeof kRequest) return false;
  uint8_t reply[sizeof kRequest];
  return recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply;
}

bool framedRoundTrip(aStream* s) {
  if (aStream_Write(s, kRequest, sizeof kRequest) != aErrNone) return false;
  uint8_t reply[sizeof kRequest];
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  for (size_t got = 0; got < sizeof reply;) {
    aErr err = aStream_Read(s, &reply[got], 1);
    if (err == aErrNone)
      ++got;
    else if (err != aErrNotReady || Clock::now() > end)
      return false;
  }
  return true;
}

int socketConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum Placement { kUnpinned, kPinned, kSplit, kPlacements };
const char* const kPlacementNames[kPlacements] = {"unpinned", "pinned", "split"};

void pinTasks(pid_t pid, const cpu_set_t& set) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') sched_setaffinity(static_cast<pid_t>(std::stoi(e->d_name)), sizeof set, &set);
  closedir(d);
}

// Every thread of the process and of the given children where the benchmark
// was started (unpinned), on CPU 0 (pinned), or the process on CPU 0 and the
// children on CPU 1 (split; on a single CPU machine the same as pinned).
void place(Placement placement, const std::vector<pid_t>& children) {
  static cpu_set_t started = [] {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    return s;
  }();
  cpu_set_t own = started, theirs = started;
  if (placement != kUnpinned) {
    CPU_ZERO(&own);
    CPU_SET(0, &own);
    theirs = own;
    if (placement == kSplit && CPU_ISSET(1, &started)) {
      CPU_ZERO(&theirs);
      CPU_SET(1, &theirs);
    }
  }
  pinTasks(getpid(), own);
  for (pid_t pid : children) pinTasks(pid, theirs);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double blockUs(const std::function<bool()>& trip, bool* ok) {
  auto t0 = Clock::now();
  for (int i = 0; i < kBlock; ++i)
    if (!trip()) *ok = false;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBlock;
}

// Alternating link and bare blocks, each mode in turn; medians into counters.
void measure(benchmark::State& state, const std::function<bool()>& link, const std::function<bool()>& bare,
             const std::vector<pid_t>& children) {
  bool ok = true;
  std::vector<double> ratio[kPlacements], linkUs[kPlacements], bareUs[kPlacements];
  for (auto _ : state) {
    for (int b = 0; b < kBlocks && ok; ++b) {
      for (int mode = 0; mode < kPlacements; ++mode) {
        place(Placement(mode), children);
        // One trip each first, so that the block starts from the new placement.
        link();
        bare();
        double l = blockUs(link, &ok), s = blockUs(bare, &ok);
        linkUs[mode].push_back(l);
        bareUs[mode].push_back(s);
        ratio[mode].push_back(l / s);
      }
    }
  }
  place(kUnpinned, children);
  if (!ok) state.SkipWithError("a round trip was lost");
  for (int mode = 0; mode < kPlacements; ++mode) {
    std::string n = kPlacementNames[mode];
    state.counters[n + "_ratio"] = median(ratio[mode]);
    state.counters[n + "_link_us"] = median(linkUs[mode]);
    state.counters[n + "_bare_us"] = median(bareUs[mode]);
  }
}

void BM_TcpRoundTrip_LinkVersusBareSocket(benchmark::State& state) {
  cltest::SimProcess forLink({"--tcp", "0", "--heartbeat", "0"});
  cltest::SimProcess forSocket({"--tcp", "0", "--heartbeat", "0"});
  int32_t id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), forLink.port());
  int fd = socketConnect(forSocket.port());
  if (id == 0 || fd < 0) {
    state.SkipWithError("no connection to the simulator");
    return;
  }
  aPacket* request = aPacket_CreateWithData(kModule, 4, kRequest + 2);
  measure(
      state, [&] { return linkRoundTrip(id, request); }, [&] { return socketRoundTrip(fd); },
      {forLink.pid(), forSocket.pid()});
  aPacket_Destroy(&request);
  close(fd);
  aLink_Destroy(&id);
}
BENCHMARK(BM_TcpRoundTrip_LinkVersusBareSocket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SerialRoundTrip_LinkVersusBareFramedStream(benchmark::State& state) {
  cltest::SimProcess forLink({"--pty", "--heartbeat", "0"});
  cltest::SimProcess forStream({"--pty", "--heartbeat", "0"});
  int32_t id = aLink_CreateSerial(0x40F5849A, forLink.pty().c_str(), 115200);
  aStream* framed = nullptr;
  aStream_CreateSerial_Packetized(forStream.pty().c_str(), 6, 0, 0, 0, &framed);
  if (id == 0 || !framed) {
    state.SkipWithError("no serial link to the simulator");
    return;
  }
  aPacket* request = aPacket_CreateWithData(kModule, 4, kRequest + 2);
  auto link = [&] { return linkRoundTrip(id, request); };
  auto bare = [&] { return framedRoundTrip(framed); };
  measure(state, link, bare, {forLink.pid(), forStream.pid()});
  // Single round trips after 2 s of silence (the link's threads and the
  // simulators have been idle), unpinned and pinned.
  bool linkOk = true, bareOk = true;
  for (int mode = kUnpinned; mode <= kPinned; ++mode) {
    place(Placement(mode), {forLink.pid(), forStream.pid()});
    std::vector<double> idleLinkUs, idleBareUs;
    for (int i = 0, n = idleTrips(); i < n; ++i) {
      // A reply that came after its trip gave up would answer the next trip at once.
      aLink_DrainPackets(id, anyPacket, nullptr);
      // Each after its own silence: a trip right after another finds a warmer
      // machine and takes half the time.
      aTime_MSSleep(idleMs());
      auto t0 = Clock::now();
      linkOk = link() && linkOk;
      idleLinkUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      aTime_MSSleep(idleMs());
      t0 = Clock::now();
      bareOk = bare() && bareOk;
      idleBareUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::string n = std::string(kPlacementNames[mode]) + "_after_idle";
    // Single trips scatter widely: the ratio is of the medians.
    state.counters[n + "_ratio"] = median(idleLinkUs) / median(idleBareUs);
    state.counters[n + "_link_us"] = median(idleLinkUs);
    state.counters[n + "_bare_us"] = median(idleBareUs);
  }
  place(kUnpinned, {forLink.pid(), forStream.pid()});
  if (!linkOk) state.SkipWithError("a round trip through the link after idle was lost");
  if (!bareOk) state.SkipWithError("a round trip over the bare stream after idle was lost");
  aPacket_Destroy(&request);
  aStream_Destroy(&framed);
  aLink_Destroy(&id);
}
BENCHMARK(BM_SerialRoundTrip_LinkVersusBareFramedStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
