// NXP recovery speed: the ISP client writing a firmware image into the boot-ROM
// emulator (corelatch-sim --isp --pace) over a line paced at 115200 baud, chunk
// by chunk as the recovery does it (write to RAM, prepare, copy to flash).
// Counters: firmware bytes per second of the transfer alone and of the whole
// run with handshake and erase. The uuencoded protocol's ceiling at 115200 baud
// (8N1) is about 8.2 KB/s: 45 bytes travel as 63 characters, plus a checksum
// line every 20 lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"
#include "recovery/NXPSerialClient.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterDisplay.h"

namespace {

constexpr uint32_t kImageSize = 64 * 1024;
constexpr int kBaud = 115200;

std::vector<uint8_t> image() {
  std::vector<uint8_t> out(kImageSize);
  uint32_t seed = 7;
  for (uint8_t& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

[[noreturn]] void fail(const char* step, aErr err) {
  std::fprintf(stderr, "bench: %s failed [%d]\n", step, static_cast<int>(err));
  std::exit(1);
}

void check(const char* step, aErr err) {
  if (err != aErrNone) fail(step, err);
}

std::string dumpDir() {
  char path[] = "/tmp/isp-bench-XXXXXX";
  if (!mkdtemp(path)) fail("mkdtemp", aErrIO);
  return path;
}

void BM_IspRecoveryPaced115200(benchmark::State& state) {
  const std::vector<uint8_t> data = image();
  const std::string dir = dumpDir();
  double transferSeconds = 0, totalSeconds = 0;
  for (auto _ : state) {
    cltest::SimProcess sim({"--isp", "--pace", "--erase-ms", "100", "--dump", dir});
    NXPSerialClient client;
    // ISP_BENCH_TRACE=FILE: the client's waiting traces ("waited for checksum
    // N ms"), to see where time goes.
    FILE* trace = getenv("ISP_BENCH_TRACE") ? std::fopen(getenv("ISP_BENCH_TRACE"), "w") : nullptr;
    if (trace) {
      setDebugMask(DEBUG_NXPSerial_E);
      setDebugOutput(trace);
    }
    const auto start = std::chrono::steady_clock::now();
    check("open", client.open(sim.pty().c_str(), kBaud));
    check("sync", client.sync());
    check("unlock", client.unlock());
    check("prepare", client.prepareSectors(0, 29));
    check("erase", client.eraseSectors(0, 29));
    check("echo off", client.setEcho(false));
    const auto transferStart = std::chrono::steady_clock::now();
    for (uint32_t done = 0; done < kImageSize; done += 4096) {
      const uint32_t n = std::min<uint32_t>(4096, kImageSize - done);
      check("write", client.Write(NXPSerialClient::kRamAddress, n, data.data() + done));
      check("prepare", client.prepareSectors(NXPSerialClient::sectorOf(done), NXPSerialClient::sectorOf(done + n - 1)));
      check("copy", client.copy(done, NXPSerialClient::kRamAddress, NXPSerialClient::copySize(n)));
    }
    const auto end = std::chrono::steady_clock::now();
    transferSeconds += std::chrono::duration<double>(end - transferStart).count();
    totalSeconds += std::chrono::duration<double>(end - start).count();
    client.close();
    if (trace) {
      setDebugOutput(nullptr);
      std::fclose(trace);
    }
    // What was measured must have landed.
    std::ifstream in(dir + "/flash.bin", std::ios::binary);
    const std::string flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (flash.size() < kImageSize || flash.compare(0, kImageSize, std::string(data.begin(), data.end())) != 0)
      fail("flash check", aErrIO);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["fw_bytes_per_s"] = kImageSize * iterations / transferSeconds;
  state.counters["fw_bytes_per_s_with_erase"] = kImageSize * iterations / totalSeconds;
  state.counters["ceiling_fraction"] = kImageSize * iterations / transferSeconds / 8200.0;
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_IspRecoveryPaced115200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The recovery's own NXP transfer (unlock, prepare, erase of 30 sectors at
// 100 ms each, the blocks, the start) of a BIRD file with the same image.
void BM_RecoveryTransferNxpPaced115200(benchmark::State& state) {
  const std::vector<uint8_t> data = image();
  const std::string dir = dumpDir();
  const std::string path = dir + "/fw.bird";
  if (!BirdWriter().addFirmware(0, data).writeFile(path)) fail("bird file", aErrIO);
  const BirdFile bird(path);
  double seconds = 0;
  for (auto _ : state) {
    cltest::SimProcess sim({"--isp", "--pace", "--erase-ms", "100"});
    {
      NXPSerialClient handshake;
      check("open", handshake.open(sim.pty().c_str(), kBaud));
      check("sync", handshake.sync());
    }
    UpdaterApp app("http://127.0.0.1:9/cgi/u", dir, nullptr);
    const auto start = std::chrono::steady_clock::now();
    if (!app._transfer_firmware_nxp(nullptr, bird, sim.pty(), kBaud)) fail("transfer", aErrIO);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["fw_bytes_per_s"] = kImageSize * static_cast<double>(state.iterations()) / seconds;
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_RecoveryTransferNxpPaced115200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
