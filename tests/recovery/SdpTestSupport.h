// The i.MX boot-ROM emulator (corelatch-sim --sdp --trace) with a RAM dump
// folder, on a pseudo-terminal and, when asked, on a simulated HID socket that
// the HID loader uses while the emulator lives.
#pragma once

#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "TestSupport.h"

namespace sdptest {

constexpr uint32_t kRamBase = 0x00900000;

class SdpSim {
 public:
  struct Hid {};
  explicit SdpSim(std::vector<std::string> args = {}) { start(std::move(args)); }
  // Also on the HID socket, which CORELATCH_HID_BUS names until the end.
  SdpSim(Hid, std::vector<std::string> args = {}) {
    hidPath_ = dir_ / "hid.sock";
    args.insert(args.begin(), {"--hid-bus", hidPath_});
    start(std::move(args));
    setenv("CORELATCH_HID_BUS", hidPath_.c_str(), 1);
  }
  ~SdpSim() {
    if (!hidPath_.empty()) unsetenv("CORELATCH_HID_BUS");
  }
  SdpSim(const SdpSim&) = delete;
  SdpSim& operator=(const SdpSim&) = delete;

  const std::string& pty() const { return sim_->pty(); }
  const std::string& hidPath() const { return hidPath_; }
  int waitFor(const std::string& text, int timeoutMs = cltest::SimProcess::kWaitMs) {
    return sim_->waitFor(text, 0, timeoutMs);
  }
  size_t count(const std::string& text) const { return sim_->count(text); }
  // Ends the emulator; its trace is complete afterwards.
  void stop() { sim_->stop(); }
  std::string ram() const { return cltest::readFile(dir_ / "ram.bin"); }

 private:
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--sdp", "--trace", "--dump", dir_.path()});
    sim_ = std::make_unique<cltest::SimProcess>(std::move(args));
  }

  cltest::TempDir dir_;
  std::unique_ptr<cltest::SimProcess> sim_;
  std::string hidPath_;
};

inline std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// A loader image whose bytes at offset are an image vector table, as the ROM
// needs at a jump address: tag D1, length 32, version 40, and the entry point
// (the table's own address plus 32) in RAM. loadAddress is where the image goes.
inline std::vector<uint8_t> withIvt(std::vector<uint8_t> image, size_t offset, uint32_t loadAddress) {
  const uint32_t self = loadAddress + static_cast<uint32_t>(offset);
  const uint32_t entry = self + 32;
  const uint8_t header[] = {0xD1, 0x00, 0x20, 0x40};
  for (size_t k = 0; k < 32; ++k) image.at(offset + k) = 0;
  for (size_t k = 0; k < 4; ++k) {
    image[offset + k] = header[k];
    image[offset + 4 + k] = static_cast<uint8_t>(entry >> (8 * k));
    image[offset + 20 + k] = static_cast<uint8_t>(self >> (8 * k));
  }
  return image;
}

// The test loaders: a pattern with a vector table where the recovery jumps.
inline std::vector<uint8_t> bootable(size_t n, size_t ivtOffset, uint32_t loadAddress) {
  return withIvt(pattern(n), ivtOffset, loadAddress);
}

}  // namespace sdptest
