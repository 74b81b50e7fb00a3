// NXP recovery speed of the whole program against a client written elsewhere:
// `Updater -U -t RECOVER -f FILE` and `lpc21isp -bin` each write the same
// 64 KiB image into the boot-ROM emulator (corelatch-sim --isp --pace) at
// 115200 baud, from the start of the process to its end (handshake, erase,
// write; no verify). The part holds an older image where the new one goes and
// is blank elsewhere, as a device whose firmware broke (old_bytes_everywhere:
// every sector holds old bytes instead). Erases are instant, or take 100 ms a
// sector (--erase-ms 100) as on the chip.
// Counters: firmware bytes per second of each, and their ratio (>= 1: the
// recovery is not slower). Each run checks that the flash holds the image.
// Updater searches TCP/IP when it runs: the benchmark moves itself into a
// network namespace of its own (loopback only) first, and names a local
// update server address that nothing listens on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "TestSupport.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"

namespace {

constexpr uint32_t kImageSize = 64 * 1024;
constexpr const char* kLpc21isp = "/usr/bin/lpc21isp";
// The chip's serial number words: the recovery writes the image under the key
// they make.
constexpr const char* kUid = "11,2233,445566,778899AA";
const uint32_t kWords[4] = {0x11, 0x2233, 0x445566, 0x778899AA};

std::vector<uint8_t> image(uint32_t seed) {
  std::vector<uint8_t> out(kImageSize);
  for (uint8_t& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  // The first eight vector words sum to 0, as a valid image's do: lpc21isp
  // would otherwise change word 7.
  uint32_t sum = 0;
  for (size_t w = 0; w < 7; ++w)
    sum += static_cast<uint32_t>(out[4 * w]) | static_cast<uint32_t>(out[4 * w + 1]) << 8 |
           static_cast<uint32_t>(out[4 * w + 2]) << 16 | static_cast<uint32_t>(out[4 * w + 3]) << 24;
  for (size_t k = 0; k < 4; ++k) out[28 + k] = static_cast<uint8_t>((0u - sum) >> (8 * k));
  return out;
}

std::string asText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Setup {
  cltest::TempDir dir;
  std::vector<uint8_t> data = image(7);
  std::string keyed;  // what the recovery leaves in flash
  std::string problem;
  Setup() {
    problem = cltest::ownNetwork();
    if (!problem.empty()) return;
    cltest::writeFile(dir / "image.bin", asText(data));
    if (!BirdWriter().addFirmware(0, data).writeFile(dir / "fw.bird")) {
      problem = "cannot write the BIRD file";
      return;
    }
    BirdFile bird(dir / "fw.bird");
    uint8_t identifier[16];
    for (int w = 0; w < 4; ++w)
      for (int b = 0; b < 4; ++b) identifier[4 * w + b] = static_cast<uint8_t>(kWords[w] >> (8 * b));
    bird.applyDeviceKey(identifier);
    const BirdBlock block = bird.blocksOfType(kBirdBlockFirmware).at(0);
    keyed.assign(reinterpret_cast<const char*>(block.data()), block.dataLength());
    // The older image where the new one goes, blank after it.
    std::string flash(512 * 1024, '\xFF');
    flash.replace(0, kImageSize, asText(image(3)));
    cltest::writeFile(dir / "old-flash.bin", flash);
    // Old bytes in every sector: the recovery, which leaves no sector
    // unwritten and not blank, erases all 30; lpc21isp only those it writes.
    cltest::writeFile(dir / "full-flash.bin", std::string(512 * 1024, '\x5A'));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Seconds the program took to write the image into a fresh emulator, or a
// negative number when it failed (the reason in *why).
double timedRun(const std::string& eraseMs, const std::string& flashFile, bool recovery, std::string* why) {
  Setup& s = setup();
  const std::string dump = s.dir / (recovery ? "dump-recovery" : "dump-lpc21isp");
  std::system(("rm -rf " + dump + " && mkdir -p " + dump).c_str());
  cltest::SimProcess sim(
      {"--isp", "--pace", "--erase-ms", eraseMs, "--uid", kUid, "--flash", s.dir / flashFile, "--dump", dump});
  std::vector<std::string> args;
  std::string program;
  if (recovery) {
    program = cltest::binPath("Updater");
    args = {"-U",
            "-t",
            "RECOVER",
            "-s",
            sim.pty(),
            "-f",
            s.dir / "fw.bird",
            "-i",
            s.dir / "home",
            "-u",
            "http://127.0.0.1:9/cgi/u"};
  } else {
    program = kLpc21isp;
    args = {"-bin", "-donotstart", s.dir / "image.bin", sim.pty(), "115200", "14746"};
  }
  cltest::RunOptions options;
  options.timeoutSeconds = 120;
  options.setEnv["HOME"] = s.dir / "home";
  const auto start = std::chrono::steady_clock::now();
  const cltest::RunResult r = cltest::runProgram(program, args, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sim.stop();
  if (r.status != 0) {
    *why = program + " failed: " + r.out + r.err;
    return -1;
  }
  const std::string flash = cltest::readFile(dump + "/flash.bin");
  const std::string expected = recovery ? s.keyed : asText(s.data);
  if (flash.size() < kImageSize || flash.compare(0, kImageSize, expected) != 0) {
    size_t at = 0;
    while (at < kImageSize && at < flash.size() && flash[at] == expected[at]) ++at;
    *why = program + ": the flash does not hold the image (from offset " + std::to_string(at) + ")";
    return -1;
  }
  return seconds;
}

void BM_RecoveryAgainstLpc21isp(benchmark::State& state) {
  const std::string eraseMs = std::to_string(state.range(0));
  const std::string flashFile = state.range(1) ? "full-flash.bin" : "old-flash.bin";
  if (!setup().problem.empty()) return state.SkipWithError(setup().problem.c_str());
  if (access(kLpc21isp, X_OK) != 0) return state.SkipWithError("lpc21isp is not installed");
  double recovery = 0, reference = 0;
  std::string why;
  for (auto _ : state) {
    const double a = timedRun(eraseMs, flashFile, true, &why);
    const double b = a < 0 ? -1 : timedRun(eraseMs, flashFile, false, &why);
    if (a < 0 || b < 0) return state.SkipWithError(why.c_str());
    recovery += a;
    reference += b;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["recovery_fw_bytes_per_s"] = kImageSize * n / recovery;
  state.counters["lpc21isp_fw_bytes_per_s"] = kImageSize * n / reference;
  state.counters["ratio"] = reference / recovery;
}
BENCHMARK(BM_RecoveryAgainstLpc21isp)
    ->ArgNames({"erase_ms", "old_bytes_everywhere"})
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
