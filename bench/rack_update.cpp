// Updating a rack: the real Updater against eight simulated devices of one
// model, each taking a 256 KiB firmware, over the simulated USB bus and over
// TCP/IP. One device alone, the eight one run after another (eight Updater
// runs), and the eight in one `-U --all` with --jobs 4 and 8. Wall time of the
// whole Updater runs, device restarts included (150 ms each, LOAD and REBOOT).
// The eight devices are one simulator process in either case.
// Runs in a network namespace of its own (the TCP/IP search is multicast),
// which needs root; without it nothing runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aVersion.h"
#include "firmware/BirdWriter.h"
#include "SimProcess.h"

namespace {

constexpr int kDevices = 8;
constexpr size_t kFirmwareBytes = 256 * 1024;
constexpr const char* kAddress = "10.213.1.1";
constexpr const char* kQuickPolls = "load-delay=50,default-delay=50,loader-delay=100,reboot-round=50,confirm-retry=100";

std::string gDir;
bool gNetwork = false;

std::string serialOf(int i) {
  char text[9];
  std::snprintf(text, sizeof text, "5100%04X", i + 1);
  return text;
}

// One file for every device: its serial-number record is filled in per device.
std::string birdFile() {
  const std::string path = gDir + "/fw.bird";
  if (std::filesystem::exists(path)) return path;
  BirdWriter w;
  w.addDescriptor("CoreLatch", "2.12.4", "00000000", "CL-USBHub4");
  w.addLoader(0x20000000, BirdWriter::sampleImage(2048, 7));
  w.addFirmware(0x8000, BirdWriter::sampleFirmware(kFirmwareBytes, aVersion_Pack(2, 12, 4), 200, 8));
  w.addSerialRecord(0x8100, 0);
  if (!w.writeFile(path)) std::exit(1);
  return path;
}

std::vector<std::string> deviceArgs(int i) {
  return {"--serial", serialOf(i), "--model", "14", "--firmware", "2.10.4", "--build", "150", "--restart-ms", "150"};
}

struct Rack {
  bool tcp = false;
  std::string bus;
  std::vector<std::unique_ptr<cltest::SimProcess>> sims;
};

Rack& rack(bool tcp) {
  static std::unique_ptr<Rack> racks[2];
  std::unique_ptr<Rack>& r = racks[tcp];
  if (r) return *r;
  r = std::make_unique<Rack>();
  r->tcp = tcp;
  // One simulator for the eight, on the bus or each on a TCP port of its own.
  std::vector<std::string> args;
  if (tcp) {
    args = {"--tcp", "0", "--bind", kAddress, "--discovery"};
  } else {
    r->bus = gDir + "/bus.sock";
    args = {"--usb-bus", r->bus};
  }
  for (const std::string& a : deviceArgs(0)) args.push_back(a);
  for (int i = 1; i < kDevices; ++i) args.insert(args.end(), {tcp ? "--tcp-device" : "--usb-device", serialOf(i)});
  r->sims.push_back(std::make_unique<cltest::SimProcess>(args));
  return *r;
}

// Updater with the store in the benchmark's folder and a local (unreachable)
// update server; its output goes to a log, shown when it fails. Answers its exit status.
int updater(const Rack& r, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(CL_BIN_DIR) + "/Updater");
  args.insert(args.end(), {"-f", birdFile(), "-i", gDir + "/home", "-u", "http://127.0.0.1:1/cgi/u"});
  std::vector<std::string> env{"HOME=" + gDir + "/home", std::string("CORELATCH_UPDATE_TIMING=") + kQuickPolls,
                               "no_proxy=*", "PATH=/usr/bin:/bin"};
  if (!r.tcp) env.push_back("CORELATCH_USB_BUS=" + r.bus);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = gDir + "/updater.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A failed run says why.
  if (code != 0) std::system(("tail -n 30 " + log + " >&2").c_str());
  return code;
}

double childCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The simulators' processor time so far (from /proc; they are still running).
double simCpuSeconds(const Rack& r) {
  double ticks = 0;
  for (const auto& sim : r.sims) {
    FILE* f = std::fopen(("/proc/" + std::to_string(sim->pid()) + "/stat").c_str(), "r");
    if (!f) continue;
    char text[1024] = {0};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
    const char* p = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
      ticks += double(utime + stime);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Times each iteration's runs; a failed run fails the benchmark.
template <typename Runs>
void timed(benchmark::State& state, bool tcp, Runs runs) {
  // Updater may search TCP/IP (a USB device not found is looked for there):
  // only ever inside the namespace.
  if (!gNetwork) {
    state.SkipWithError("no network namespace (needs root)");
    return;
  }
  Rack& r = rack(tcp);
  // What the Updater runs cost in processor time (the simulators' is not in it):
  // on a loaded machine it bounds what running side by side can gain.
  double cpu = 0, simCpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double before = childCpuSeconds(), simBefore = simCpuSeconds(r);
    const bool ok = runs(r);
    cpu += childCpuSeconds() - before;
    simCpu += simCpuSeconds(r) - simBefore;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("an Updater run failed");
      return;
    }
  }
  state.counters["devices"] = state.range(1);
  state.counters["updater_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["sim_cpu_s"] = benchmark::Counter(simCpu, benchmark::Counter::kAvgIterations);
}

void BM_OneDevice(benchmark::State& state) {
  timed(state, state.range(0) != 0, [](Rack& r) { return updater(r, {"-U", "-d", serialOf(0)}) == 0; });
}

void BM_EightOneAfterAnother(benchmark::State& state) {
  timed(state, state.range(0) != 0, [](Rack& r) {
    for (int i = 0; i < kDevices; ++i)
      if (updater(r, {"-U", "-d", serialOf(i)}) != 0) return false;
    return true;
  });
}

void BM_EightAll(benchmark::State& state) {
  const std::string jobs = std::to_string(state.range(2));
  timed(state, state.range(0) != 0, [&](Rack& r) {
    std::vector<std::string> args{"-U", "--all", "--jobs", jobs};
    if (r.tcp) args.insert(args.end(), {"-t", "TCP"});
    return updater(r, args) == 0;
  });
}

// Named list instead of --all: no search before the updates.
void BM_EightList(benchmark::State& state) {
  const std::string jobs = std::to_string(state.range(2));
  timed(state, state.range(0) != 0, [&](Rack& r) {
    std::string list;
    for (int i = 0; i < kDevices; ++i) list += (i ? "," : "") + serialOf(i);
    return updater(r, {"-U", "-d", list, "--jobs", jobs}) == 0;
  });
}

// Args: transport (0 USB, 1 TCP/IP), devices, jobs.
BENCHMARK(BM_OneDevice)
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightOneAfterAnother)
    ->Args({0, 8, 1})
    ->Args({1, 8, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightAll)
    ->Args({0, 8, 4})
    ->Args({0, 8, 8})
    ->Args({1, 8, 4})
    ->Args({1, 8, 8})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightList)
    ->Args({0, 8, 8})
    ->Args({1, 8, 8})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/bench_rack.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  gDir = pattern;
  std::filesystem::create_directories(gDir + "/home");
  // The TCP/IP search must reach the simulated devices and nothing else.
  gNetwork = unshare(CLONE_NEWNET) == 0 && run("ip link set lo up") &&
             run("ip link add cl-va type veth peer name cl-vb") &&
             run(std::string("ip addr add ") + kAddress + "/24 dev cl-va") && run("ip link set cl-va up") &&
             run("ip link set cl-vb up");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(gDir);
  return 0;
}
