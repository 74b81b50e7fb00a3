// A firmware transfer through the upgrade entity to the device simulator: a
// 2 KiB loader and a 256 KiB firmware block (block size 1024), over TCP on
// loopback and over the simulated USB bus, with data as 26-byte chunks and as
// UEI-bytes sets. Each run is set against the protocol's lower bound measured in
// the same run: the request/reply round trips the transfer needs times the mean
// round trip of a debug echo through the same link to the same simulator.
// The device's restarts (LOAD, REBOOT) are device time, not transfer time: the
// device is put into its loader once before the timed runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Module.h"
#include "firmware/BirdWriter.h"
#include "SimProcess.h"
#include "updater/UpdaterEntity.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr size_t kLoaderBytes = 2048;
constexpr size_t kFirmwareBytes = 256 * 1024;
constexpr unsigned kBlockSize = 1024;
constexpr int kEchoes = 300;

std::vector<uint8_t> block(uint32_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(4 + data.size());
  for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(address >> (24 - 8 * i));
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

size_t chunks(size_t n) { return (n + 25) / 26; }

// Round trips of one transfer: INIT, the loader (PREPARE, chunks, SUM), then the
// firmware (PREPARE, per slice data, SUM, WRITE); UEI bytes add the support and
// feature queries and send each slice as one set with one acknowledgement.
size_t roundTrips(bool uei) {
  size_t n = 1 + 1 + chunks(kLoaderBytes) + 1 + 1;
  if (uei) n += 2;
  for (size_t at = 0; at < kFirmwareBytes; at += kBlockSize) {
    const size_t slice = std::min<size_t>(kBlockSize, kFirmwareBytes - at);
    n += (uei ? 1 : chunks(slice)) + 2;
  }
  return n;
}

struct Rig {
  std::unique_ptr<cltest::SimProcess> sim;
  std::unique_ptr<CoreLatch::Module> module;
  std::string busPath;
};

std::unique_ptr<Rig> connect(bool usb, bool pooled) {
  auto rig = std::make_unique<Rig>();
  linkSpec spec{};
  spec.serial_num = kSerial;
  if (usb) {
    rig->busPath = "/tmp/cl-bench-update-" + std::to_string(getpid()) + ".sock";
    setenv("CORELATCH_USB_BUS", rig->busPath.c_str(), 1);
    rig->sim = std::make_unique<cltest::SimProcess>(std::vector<std::string>{"--usb-bus", rig->busPath, "--heartbeat",
                                                                             "0", "--restart-ms", "100", "--features",
                                                                             pooled ? "0x80000000" : "0"});
    spec.type = USB;
    spec.usb_id = kSerial;
  } else {
    rig->sim = std::make_unique<cltest::SimProcess>(std::vector<std::string>{
        "--tcp", "0", "--heartbeat", "0", "--restart-ms", "100", "--features", pooled ? "0x80000000" : "0"});
    spec.type = TCPIP;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = rig->sim->port();
  }
  rig->module = std::make_unique<CoreLatch::Module>(6, 0);
  CoreLatch::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  rig->module->setConfig(config);
  if (rig->module->connectFromSpec(spec) != aErrNone) return nullptr;
  // Into the loader once: LOAD restarts the device, which is then reached again.
  UpdaterEntity upgrade;
  upgrade.init(rig->module.get(), 0, true, false);
  if (upgrade.LoaderInitialization() != aErrNone || upgrade.LoaderStart() != aErrNone) return nullptr;
  for (int i = 0; i < 100 && rig->module->isConnected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rig->module->disconnect();
  for (int i = 0; i < 50 && rig->module->connectFromSpec(spec) != aErrNone; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return rig->module->isConnected() ? std::move(rig) : nullptr;
}

double echoRoundTripSeconds(CoreLatch::Module& module) {
  const unsigned char data[3] = {1, 2, 3};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEchoes; ++i)
    if (module.debug(data, sizeof data) != aErrNone) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kEchoes;
}

// pooled: the device sets protocol feature bit 31, so in UEI-bytes mode the link
// gathers the queued packets of a set into one write.
void Transfer(benchmark::State& state, bool usb, bool uei, bool pooled) {
  std::unique_ptr<Rig> rig = connect(usb, pooled);
  if (!rig) {
    state.SkipWithError("cannot reach the simulator");
    return;
  }
  const std::vector<uint8_t> loader = block(0x20000000, BirdWriter::sampleImage(kLoaderBytes, 1));
  const std::vector<uint8_t> firmware = block(0x8000, BirdWriter::sampleFirmware(kFirmwareBytes, 0x2C000004, 7, 2));
  double transfer = 0, echo = 0;
  int runs = 0;
  for (auto _ : state) {
    // The echo is measured around each transfer, so both see the same load on
    // the machine.
    echo += echoRoundTripSeconds(*rig->module) / 2;
    const auto start = std::chrono::steady_clock::now();
    UpdaterEntity upgrade;
    upgrade.init(rig->module.get(), 0, true, false);
    unsigned short blockSize = 0;
    bool ok = upgrade.LoaderInitialization() == aErrNone &&
              upgrade.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, &blockSize) == aErrNone &&
              upgrade.LoaderTransfer(loader.data(), uint32_t(loader.size())) == aErrNone;
    if (ok && uei) ok = upgrade.CheckUEIDataSupport() == aErrNone && upgrade.ProtocolVersion() == aErrNone;
    ok = ok && upgrade.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &blockSize) == aErrNone &&
         blockSize == kBlockSize &&
         upgrade.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize) == aErrNone;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    transfer += seconds;
    echo += echoRoundTripSeconds(*rig->module) / 2;
    ++runs;
  }
  const double meanTransfer = transfer / runs, meanEcho = echo / runs;
  const double bound = double(roundTrips(uei)) * meanEcho;
  state.counters["round_trips"] = double(roundTrips(uei));
  state.counters["echo_us"] = meanEcho * 1e6;
  state.counters["bound_ms"] = bound * 1e3;
  state.counters["transfer_ms"] = meanTransfer * 1e3;
  state.counters["x_bound"] = meanTransfer / bound;
  state.counters["KiB_per_s"] = double(kLoaderBytes + kFirmwareBytes) / 1024.0 / meanTransfer;
  rig->module->disconnect();
  if (!rig->busPath.empty()) unsetenv("CORELATCH_USB_BUS");
}

#define CL_TRANSFER(name, usb, uei, pooled) \
  BENCHMARK_CAPTURE(Transfer, name, usb, uei, pooled)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond)
CL_TRANSFER(tcp_chunks, false, false, false);
CL_TRANSFER(tcp_uei_bytes, false, true, false);
CL_TRANSFER(tcp_uei_bytes_pooled, false, true, true);
CL_TRANSFER(usb_chunks, true, false, false);
CL_TRANSFER(usb_uei_bytes, true, true, false);
CL_TRANSFER(usb_uei_bytes_pooled, true, true, true);

}  // namespace
