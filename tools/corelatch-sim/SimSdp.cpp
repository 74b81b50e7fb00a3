/*
 * Models an i.MX boot ROM speaking its serial download protocol and runs it as a program mode.
 * SdpDevice collects incoming bytes into 16-byte commands, or, after a write-file or DCD command,
 * into the data phase that follows, and turns each into SdpReply records. A zeroed RAM plus a
 * sparse register map make up the memory the commands act on. sdpMain ties one device to the
 * pseudo-terminal line, an optional HID server and a Liveloader started by a successful jump, and
 * dumps the RAM after any batch of input that changed it.
 */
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

// Command fields and DCD tables are big-endian, while the UART replies are little-endian
// (putLittle).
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

// With shortResponse the status word is dropped, so the host gets only the mode word.
void SdpDevice::answer(std::vector<SdpReply>& out, uint32_t status) {
  if (config_.shortResponse) {
    out.push_back({kHabOpen, false, 0});
    trace_("tx short");
    return;
  }
  out.push_back({kHabOpen, true, status});
  trace_("tx " + hex(status));
}

// Each reply is laid out as the mode word, then the status word if present, then any data. For
// example, {kHabOpen, true, 0x88888888} gives 56 78 78 56 88 88 88 88.
std::string SdpDevice::uartBytes(const std::vector<SdpReply>& replies) {
  std::string out;
  for (const SdpReply& r : replies) {
    putLittle(out, r.mode);
    if (r.hasStatus) putLittle(out, r.status);
    out.append(r.data.begin(), r.data.end());
  }
  return out;
}

// A data phase in progress is kept intact; only a partly read command is discarded.
void SdpDevice::lineIdle() {
  if (receiving_ || command_.empty()) return;
  trace_("dropped " + std::to_string(command_.size()));
  command_.clear();
}

// The base is subtracted only once address is known to be at or above it, and count is compared
// with the space left, so no sum can wrap. For example, kRamBase+kRamSize with count 0 is true,
// and with count 1 it is false.
bool SdpDevice::inRam(uint32_t address, uint32_t count) const {
  return address >= kRamBase && address - kRamBase <= kRamSize && count <= kRamSize - (address - kRamBase);
}

uint8_t SdpDevice::readByte(uint32_t address) const {
  if (inRam(address, 1)) return ram_[address - kRamBase];
  const auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

// Only RAM writes set changed_, so register writes never trigger a dump.
void SdpDevice::writeByte(uint32_t address, uint8_t value) {
  if (inRam(address, 1)) {
    ram_[address - kRamBase] = value;
    changed_ = true;
  } else {
    registers_[address] = value;
  }
}

// Bytes are assembled low first, and a value may straddle the end of the RAM and the register map.
uint32_t SdpDevice::readValue(uint32_t address, unsigned width) const {
  uint32_t v = 0;
  for (unsigned k = 0; k < width; ++k) v |= static_cast<uint32_t>(readByte(address + k)) << (8 * k);
  return v;
}

void SdpDevice::writeValue(uint32_t address, unsigned width, uint32_t value) {
  for (unsigned k = 0; k < width; ++k) writeByte(address + k, static_cast<uint8_t>(value >> (8 * k)));
}

// An image vector table: header tag D1, its length (at least the 32 bytes of
// the table, big-endian) and a version 4x, then the entry point (little-endian)
// which must lie in RAM.
bool SdpDevice::validIvt(uint32_t address, uint32_t* entry) const {
  if (!inRam(address, 32)) return false;
  const uint8_t* t = ram_.data() + (address - kRamBase);
  const unsigned length = static_cast<unsigned>(t[1]) << 8 | t[2];
  *entry = static_cast<uint32_t>(t[4]) | static_cast<uint32_t>(t[5]) << 8 | static_cast<uint32_t>(t[6]) << 16 |
           static_cast<uint32_t>(t[7]) << 24;
  return t[0] == 0xD1 && length >= 32 && (t[3] & 0xF0) == 0x40 && inRam(*entry, 1);
}

// A device configuration table: header tag D2, its length, version 4x, then
// commands. Write commands (tag CC, parameter: width 1, 2 or 4 in the low bits,
// flags 0 write, 08 clear the bits, 18 set them) take address and value pairs;
// checks and the rest are taken as met.
void SdpDevice::runDcd(const std::vector<uint8_t>& table) {
  auto be16 = [&](size_t at) { return static_cast<size_t>(table[at]) << 8 | table[at + 1]; };
  if (table.size() < 4 || table[0] != 0xD2) {
    trace_("dcd bad-header");
    return;
  }
  // The walk stops at the header's length or at the received size, whichever is smaller, so bytes
  // beyond either are ignored.
  const size_t end = std::min(table.size(), be16(1));
  size_t at = 4, writes = 0;
  while (at + 4 <= end) {
    const size_t length = be16(at + 1);
    // A command length below 4 would never advance, and one running past end cannot be read, so
    // either ends the walk.
    if (length < 4 || at + length > end) break;
    const uint8_t tag = table[at], param = table[at + 3];
    const unsigned width = param & 7;
    if (tag == 0xCC && (width == 1 || width == 2 || width == 4)) {
      // Address and value pairs take 8 bytes each; a partial pair at the end of a command is
      // skipped.
      for (size_t p = at + 4; p + 8 <= at + length; p += 8) {
        const uint32_t address = big(table, p), value = big(table, p + 4);
        const uint32_t old = readValue(address, width);
        const uint8_t flags = param & 0x18;
        // For example, flags 08 with old FF and value 0F leave F0. Flags 10 are not 08 or 18, so
        // they write the value as given.
        writeValue(address, width, flags == 0x08 ? old & ~value : flags == 0x18 ? old | value : value);
        ++writes;
      }
    }
    at += length;
  }
  trace_("dcd " + std::to_string(writes));
}

std::vector<SdpReply> SdpDevice::receive(const uint8_t* bytes, size_t count) {
  std::vector<SdpReply> out;
  // A silent device does not even collect the command, so nothing it hears carries over.
  if (config_.silent) return out;
  size_t i = 0;
  while (i < count) {
    if (receiving_) {
      // take is capped at what the data phase still needs, so bytes of the next command in the
      // same batch are left for the command path.
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(count - i, expected_ - received_));
      if (dcd_) {
        dcdTable_.insert(dcdTable_.end(), bytes + i, bytes + i + take);
      } else if (inRange_) {
        // inRange_ was checked for the whole n-byte span when the write began, so every offset
        // here lies inside the RAM. Data for an unmapped write is counted but dropped.
        std::memcpy(ram_.data() + (address_ - kRamBase) + received_, bytes + i, take);
        changed_ = true;
      }
      received_ += take;
      i += take;
      if (received_ == expected_) dataDone(out);
      continue;
    }
    command_.push_back(bytes[i++]);
    // command_ is cleared after every 16 bytes, even when the command is refused.
    if (command_.size() == kCommandSize) {
      onCommand(out);
      command_.clear();
    }
  }
  return out;
}

void SdpDevice::dataDone(std::vector<SdpReply>& out) {
  receiving_ = false;
  if (dcd_) {
    runDcd(dcdTable_);
    dcdTable_.clear();
    return answer(out, kRegisterWritten);
  }
  trace_("written " + std::to_string(expected_) + " " + hex(address_) + (inRange_ ? "" : " unmapped"));
  // Out-of-range writes answer kWriteFailed whatever badStatus says.
  answer(out, !inRange_ ? kWriteFailed : config_.badStatus ? 0 : kWriteComplete);
}

void SdpDevice::onCommand(std::vector<SdpReply>& out) {
  // Every 16-byte command is counted, refused ones included.
  ++commands_;
  const uint8_t code = command_[0];
  // The command code appears in both of the first two bytes; a mismatch gets no answer at all. The
  // address is in bytes 2–5, the format in byte 6, the count in 7–10, and a register value in
  // 11–14.
  if (command_[1] != code) {
    trace_("bad-command");
    return;
  }
  const uint32_t address = big(command_, 2);
  const uint8_t format = command_[6];
  const uint32_t n = big(command_, 7);
  // Register accesses name their width: 08, 10 or 20 bits.
  const unsigned width = format == 0x08 ? 1 : format == 0x10 ? 2 : format == 0x20 ? 4 : 0;
  switch (code) {
    case 0x01: {
      trace_("read-register " + hex(address) + " " + std::to_string(n));
      // More than the RAM holds is refused rather than streamed.
      if (!width || n > kRamSize) return answer(out, kWriteFailed);
      SdpReply r{kHabOpen, false, 0};
      // Whole words go out, as the ROM reads them.
      for (uint32_t k = 0; k < (n + 3) / 4 * 4; ++k) r.data.push_back(readByte(address + k));
      if (config_.corruptRead && !r.data.empty()) r.data[0] = static_cast<uint8_t>(~r.data[0]);
      out.push_back(std::move(r));
      return;
    }
    case 0x02: {
      const uint32_t value = big(command_, 11);
      trace_("write-register " + hex(address) + " " + hex(value) + " " + std::to_string(width * 8));
      if (!width) return answer(out, kWriteFailed);
      writeValue(address, width, value);
      return answer(out, kRegisterWritten);
    }
    case 0x05:
      trace_("error-status");
      return answer(out, errorStatus_);
    case 0x04:
    case 0x0A: {
      dcd_ = code == 0x0A;
      trace_(std::string(dcd_ ? "dcd-write " : "write-file ") + hex(address) + " " + std::to_string(n));
      address_ = address;
      expected_ = n;
      received_ = 0;
      inRange_ = inRam(address, n);
      // A table longer than the RAM is not one.
      if (dcd_ && n > kRamSize) return answer(out, kWriteFailed);
      // A zero-length write finishes at once. For a file it answers kWriteFailed unless the
      // address lies within RAM or at its end; an empty DCD table fails the header check and still
      // answers kRegisterWritten.
      if (n == 0) {
        dataDone(out);
        return;
      }
      receiving_ = true;
      return;
    }
    case 0x0C:
      trace_("skip-dcd-header");
      return answer(out, kSkipDcdAck);
    case 0x0B: {
      trace_("jump " + hex(address));
      uint32_t entry = 0;
      // On refusal, errorStatus_ keeps kJumpFailed, so a later error-status command reports it.
      // Otherwise it stays kStatusIdle.
      if (!config_.jumpAnywhere && !validIvt(address, &entry)) {
        // The ROM stays: the mode word, then its error status.
        errorStatus_ = kJumpFailed;
        trace_("jump-refused " + hex(address));
        return answer(out, kJumpFailed);
      }
      // A taken jump answers only the mode word, with no status.
      out.push_back({kHabOpen, false, 0});
      if (!config_.jumpAnywhere) trace_("jump-entry " + hex(entry));
      if (onJump_) onJump_(address);
      return;
    }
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
  // With tracing off, every trace line goes to a function that drops it.
  SdpDevice::Trace tracer = trace ? SdpDevice::Trace(romSay) : SdpDevice::Trace([](const std::string&) {});
  if (trace) line.trace = tracer;
  // The description file supplies the entities, while the identity and upgrade settings already
  // set by the switches are kept.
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
  // The liveloader is also one of the line's ports, so it is served in the same loop once a jump
  // starts it.
  device.setOnJump([&](uint32_t) { liveloader.start(); });
  line.ports.push_back(&liveloader);
  // Nothing is written unless the RAM changed since the last dump. A failed write ends the program
  // through romFail.
  auto dump = [&]() {
    if (!device.takeChanged() || dumpDir.empty()) return;
    if (!writeDump(dumpDir + "/ram.bin", device.ram())) romFail("cannot write the memory dump in " + dumpDir);
    tracer("dump");
  };
  // changed_ starts true, so the initial blank RAM image is written before the line opens.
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
  // More than 20 ms of quiet before a batch drops a half-read command. lastByte starts at the
  // clock's epoch, so the first batch always counts as following a gap; command_ is empty then.
  auto uart = [&](const uint8_t* bytes, size_t n) {
    const auto at = std::chrono::steady_clock::now();
    if (at - lastByte > kCommandGap) device.lineIdle();
    lastByte = at;
    return RomAnswer{SdpDevice::uartBytes(take(bytes, n)), 0};
  };
  // When the starting process had already ended, the mode exits 0 without printing stats.
  if (!runRomLine(uart, dump, line)) return 0;
  romSay("stats commands=" + std::to_string(device.commands()));
  return 0;
}

}  // namespace sim
