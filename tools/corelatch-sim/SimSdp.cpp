#include "SimSdp.h"

#include "SimHid.h"
#include "SimLiveloader.h"
#include "SimRomLine.h"
#include "SimSdpOptions.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sim {

namespace {

constexpr size_t kCommandSize = 16;

uint32_t big(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void putLittle(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

}  // namespace

SdpDevice::SdpDevice(const SdpConfig& config, Trace trace)
    : config_(config), trace_(std::move(trace)), ram_(kRamSize, 0) {}

bool SdpDevice::takeChanged() {
  bool c = changed_;
  changed_ = false;
  return c;
}

void SdpDevice::answer(std::vector<SdpReply>& out, uint32_t status) {
  if (config_.shortResponse) {
    out.push_back({kHabOpen, false, 0});
    trace_("tx short");
    return;
  }
  out.push_back({kHabOpen, true, status});
  trace_("tx " + hex(status));
}

std::string SdpDevice::uartBytes(const std::vector<SdpReply>& replies) {
  std::string out;
  for (const SdpReply& r : replies) {
    putLittle(out, r.mode);
    if (r.hasStatus) putLittle(out, r.status);
  }
  return out;
}

void SdpDevice::lineIdle() {
  if (receiving_ || command_.empty()) return;
  trace_("dropped " + std::to_string(command_.size()));
  command_.clear();
}

std::vector<SdpReply> SdpDevice::receive(const uint8_t* bytes, size_t count) {
  std::vector<SdpReply> out;
  if (config_.silent) return out;
  size_t i = 0;
  while (i < count) {
    if (receiving_) {
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(count - i, expected_ - received_));
      if (inRange_) {
        std::memcpy(ram_.data() + (address_ - kRamBase) + received_, bytes + i, take);
        changed_ = true;
      }
      received_ += take;
      i += take;
      if (received_ == expected_) {
        receiving_ = false;
        trace_("written " + std::to_string(expected_) + " " + hex(address_) + (inRange_ ? "" : " unmapped"));
        answer(out, !inRange_ ? kWriteFailed : config_.badStatus ? 0 : kWriteComplete);
      }
      continue;
    }
    command_.push_back(bytes[i++]);
    if (command_.size() == kCommandSize) {
      onCommand(out);
      command_.clear();
    }
  }
  return out;
}

void SdpDevice::onCommand(std::vector<SdpReply>& out) {
  ++commands_;
  const uint8_t code = command_[0];
  if (command_[1] != code) {
    trace_("bad-command");
    return;
  }
  const uint32_t address = big(command_, 2);
  switch (code) {
    case 0x05:
      trace_("error-status");
      return answer(out, kStatusIdle);
    case 0x04: {
      const uint32_t n = big(command_, 7);
      trace_("write-file " + hex(address) + " " + std::to_string(n));
      address_ = address;
      expected_ = n;
      received_ = 0;
      inRange_ = address >= kRamBase && address - kRamBase <= kRamSize && n <= kRamSize - (address - kRamBase);
      if (n == 0) {
        trace_("written 0 " + hex(address));
        return answer(out, kWriteComplete);
      }
      receiving_ = true;
      return;
    }
    case 0x0B:
      trace_("jump " + hex(address));
      out.push_back({kHabOpen, false, 0});
      if (onJump_) onJump_(address);
      return;
    default:
      trace_("bad-command");
      return;
  }
}

// ---- the program mode

int sdpMain(int argc, char** argv) {
  SdpSettings settings = sdpSettings(argc, argv);
  const SdpConfig& config = settings.config;
  const std::string& dumpDir = settings.dumpDir;
  const std::string& hidBus = settings.hidBus;
  RomLineOptions& line = settings.line;
  const bool trace = settings.trace;
  LiveloaderOptions& live = settings.live;
  const std::string& liveDevice = settings.liveDevice;
  SdpDevice::Trace tracer = trace ? SdpDevice::Trace(romSay) : SdpDevice::Trace([](const std::string&) {});
  if (trace) line.trace = tracer;
  if (!liveDevice.empty()) {
    // The file gives the entities; the identity is the switches'.
    Description fromFile;
    const std::string err = loadDescription(liveDevice, fromFile);
    if (!err.empty()) romFail(err);
    fromFile.identity = live.description.identity;
    fromFile.upgrade = live.description.upgrade;
    live.description = fromFile;
  }
  Liveloader liveloader(live, tracer);
  SdpDevice device(config, tracer);
  device.setOnJump([&](uint32_t) { liveloader.start(); });
  line.ports.push_back(&liveloader);
  auto dump = [&]() {
    if (!device.takeChanged() || dumpDir.empty()) return;
    if (!writeDump(dumpDir + "/ram.bin", device.ram())) romFail("cannot write the memory dump in " + dumpDir);
    tracer("dump");
  };
  dump();
  auto take = [&](const uint8_t* bytes, size_t n) { return device.receive(bytes, n); };
  std::unique_ptr<HidServer> hid;
  if (!hidBus.empty()) {
    hid = std::make_unique<HidServer>(static_cast<uint16_t>(settings.hidVendor),
                                      static_cast<uint16_t>(settings.hidProduct), take, dump, tracer);
    const std::string err = hid->open(hidBus);
    if (!err.empty()) romFail(err);
    romSay("hid-bus " + hidBus);
    line.ports.push_back(hid.get());
  }
  // The ROM's UART forgets a command left unfinished while the line is quiet
  // this long; the host writes each 16-byte command at once.
  constexpr auto kCommandGap = std::chrono::milliseconds(20);
  std::chrono::steady_clock::time_point lastByte{};
  auto uart = [&](const uint8_t* bytes, size_t n) {
    const auto at = std::chrono::steady_clock::now();
    if (at - lastByte > kCommandGap) device.lineIdle();
    lastByte = at;
    return RomAnswer{SdpDevice::uartBytes(take(bytes, n)), 0};
  };
  if (!runRomLine(uart, dump, line)) return 0;
  romSay("stats commands=" + std::to_string(device.commands()));
  return 0;
}

}  // namespace sim
