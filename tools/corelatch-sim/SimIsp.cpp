/*
 * Simulates a serial ISP bootloader that speaks text lines. A '?' autobaud, a "Synchronized" line
 * and a crystal frequency lead to the command state, where one-letter commands prepare, erase and
 * program flash sectors from RAM, fill RAM from uuencoded data groups, read memory back, compare,
 * blank-check and report identity. onByte handles echo, line assembly and the IspConfig fault
 * switches; onLine dispatches on state_, and writes and reads pass through the Data and ReadOut
 * states in groups of up to 20 lines closed by a decimal checksum. Busy time, a new baud rate and
 * changed images are latched and read with take methods that clear them. ispMain wires the device
 * into runRomLine.
 */
#include "SimIsp.h"

#include "SimIspOptions.h"
#include "SimRomLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace sim {

namespace {

// ISP return codes the device uses.
enum : int {
  kSuccess = 0,
  kInvalidCommand = 1,
  kSrcAddrError = 2,
  kDstAddrError = 3,
  kSrcAddrNotMapped = 4,
  kDstAddrNotMapped = 5,
  kCountError = 6,
  kInvalidSector = 7,
  kSectorNotBlank = 8,
  kSectorNotPrepared = 9,
  kCompareError = 10,
  kParamError = 12,
  kAddrError = 13,
  kAddrNotMapped = 14,
  kCmdLocked = 15,
  kInvalidCode = 16,
  kInvalidBaudRate = 17,
  kInvalidStopBit = 18,
};

// Lines per checksum group, for both W data and R read-out.
constexpr unsigned kGroupLines = 20;
// Longer lines are cut here; the surplus bytes are still echoed.
constexpr size_t kLongestLine = 4096;

// Used only for trace text; CR and LF become escapes and other unprintable bytes '.'.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c >= 0x20 && c < 0x7F)
      out += c;
    else
      out += '.';
  }
  return out;
}

// Accepts only 1 to 10 plain digits; the 64-bit accumulator lets "4294967296" be refused instead
// of wrapping.
bool decimal(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The mask maps both ' ' and '`' to 0: '`' is 96, 96 - 32 = 64, and 64 & 0x3F = 0.
unsigned uuValue(char c) { return static_cast<unsigned>(c - 32) & 0x3F; }

// Zero goes out as '`' and values 1 to 63 as '!' to '_', so no encoded line holds a space.
char uuChar(unsigned v) { return v ? static_cast<char>(v + 32) : '`'; }

// One data line as the host's writes carry it: a length character, then each
// three bytes (zero-padded) as four characters of six bits.
std::string uuLine(const uint8_t* bytes, size_t n) {
  // Example: 2 bytes give '"' and one group of four characters; a full 45-byte line starts with
  // 'M' and has 60 more characters.
  std::string line(1, uuChar(static_cast<unsigned>(n)));
  for (size_t g = 0; g < n; g += 3) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) bits = (bits << 8) | (g + k < n ? bytes[g + k] : 0);
    for (int k = 3; k >= 0; --k) line += uuChar((bits >> (6 * k)) & 0x3F);
  }
  return line;
}

bool isRate(uint32_t baud) {
  static const uint32_t kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

}  // namespace

IspDevice::IspDevice(const IspConfig& config, Trace trace)
    : config_(config), trace_(std::move(trace)), flash_(kFlashSize, config.flashFill), ram_(kRamSize, 0) {
  // startSynced 0 or 1 skips the handshake with echo off or on.
  if (config_.startSynced >= 0) {
    state_ = State::Command;
    echo_ = config_.startSynced == 1;
  }
}

// Read-and-clear, so each change is dumped once.
bool IspDevice::takeFlashChanged() {
  bool c = flashChanged_;
  flashChanged_ = false;
  return c;
}

bool IspDevice::takeRamChanged() {
  bool c = ramChanged_;
  ramChanged_ = false;
  return c;
}

// Flash, RAM and the counters behind the one-shot faults and mute (dropped_, commandCount_,
// checksums_, readGroups_) survive a reset, so a fault spent before one stays spent.
void IspDevice::reset() {
  state_ = State::Autobaud;
  echo_ = true;
  unlocked_ = false;
  std::fill(std::begin(prepared_), std::end(prepared_), false);
  line_.clear();
  dropping_ = false;
  lineStarted_ = false;
  resetLines_ = 0;
  group_.clear();
  groupLines_ = 0;
  groupBad_ = false;
  busyMs_ = 0;
  baud_ = 0;
  trace_("reset");
}

bool IspDevice::loadFlash(const std::vector<uint8_t>& bytes) {
  // Any other size is refused and the flash is left unchanged.
  if (bytes.size() != kFlashSize) return false;
  flash_ = bytes;
  flashChanged_ = true;
  return true;
}

unsigned IspDevice::takeBaud() {
  unsigned b = baud_;
  baud_ = 0;
  return b;
}

uint32_t IspDevice::takeBusyMs() {
  uint32_t ms = busyMs_;
  busyMs_ = 0;
  return ms;
}

std::string IspDevice::receive(const uint8_t* bytes, size_t count) {
  std::string out;
  // A silent device drops every byte without changing state.
  if (config_.silent) return out;
  for (size_t i = 0; i < count; ++i) onByte(bytes[i], out);
  return out;
}

void IspDevice::reply(std::string& out, const std::string& text) {
  out += text;
  trace_("tx " + shown(text));
}

void IspDevice::onByte(uint8_t b, std::string& out) {
  switch (state_) {
    case State::Running:
      return;
    // Autobaud ignores everything but '?' and echoes nothing; the reply moves on to the
    // "Synchronized" line.
    case State::Autobaud:
      if (b == '?') {
        trace_("rx ?");
        reply(out, "Synchronized\r\n");
        state_ = State::SyncLine;
        line_.clear();
      }
      return;
    default:
      break;
  }
  const bool afterHandshake = state_ == State::Command || state_ == State::Data || state_ == State::ReadOut;
  // Once muteAfter commands have run, bytes after the handshake are ignored entirely, without
  // echo.
  if (afterHandshake && config_.muteAfter && commandCount_ >= config_.muteAfter) return;
  const bool first = !lineStarted_;
  if (first) {
    lineStarted_ = true;
    if (afterHandshake) {
      ++lineCount_;
      // Counted from the reset: a host that starts over after a failed
      // handshake (its lines went nowhere) meets the drop where it would have.
      if (++resetLines_ == config_.dropLine && !dropped_) {
        // Example: with dropLine 3 the third line after a reset vanishes, newline and echo
        // included; dropped_ allows this once per run.
        dropping_ = dropped_ = true;
        trace_("drop " + std::to_string(resetLines_));
      }
    }
  }
  if (b == '\n') lineStarted_ = false;
  if (dropping_) {
    if (b == '\n') dropping_ = false;
    return;
  }
  // Like the chip: every byte goes back as it comes, before the line is acted on.
  if (echo_) out += (config_.badEcho && first) ? '#' : static_cast<char>(b);
  if (b != '\n') {
    if (line_.size() < kLongestLine) line_ += static_cast<char>(b);
    return;
  }
  std::string line;
  line.swap(line_);
  // A trailing CR is dropped, so "\r\n" and "\n" endings read the same.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  onLine(line, out);
}

void IspDevice::onLine(const std::string& line, std::string& out) {
  trace_("rx " + shown(line));
  switch (state_) {
    case State::SyncLine:
      // A failed handshake line returns to Autobaud, so the host must send '?' again.
      if (line == "Synchronized") {
        reply(out, "OK\r\n");
        state_ = State::Crystal;
      } else {
        trace_("sync-fail");
        state_ = State::Autobaud;
      }
      return;
    case State::Crystal: {
      uint32_t khz;
      if (decimal(line, &khz)) {
        reply(out, "OK\r\n");
        state_ = State::Command;
        trace_("synced " + std::to_string(khz));
      } else {
        trace_("sync-fail");
        state_ = State::Autobaud;
      }
      return;
    }
    case State::Command:
      // Every line in Command counts toward muteAfter, refused ones included.
      ++commandCount_;
      command(line, out);
      if (config_.muteAfter && commandCount_ >= config_.muteAfter) trace_("mute");
      return;
    case State::Data:
      dataLine(line, out);
      return;
    case State::ReadOut:
      readLine(line, out);
      return;
    default:
      return;
  }
}

int IspDevice::sectorOf(uint32_t address) const {
  // 16 sectors of 4 KiB up to 0x10000, then 32 KiB ones; e.g. 0x1F000 is sector 16 + 0xF000 /
  // 0x8000 = 17.
  if (address < 0x10000) return static_cast<int>(address / 0x1000);
  return 16 + static_cast<int>((address - 0x10000) / 0x8000);
}

uint32_t IspDevice::sectorStart(int sector) const {
  return sector < 16 ? static_cast<uint32_t>(sector) * 0x1000u
                     : 0x10000u + static_cast<uint32_t>(sector - 16) * 0x8000u;
}

// The whole range must lie in flash or in RAM; the subtraction form avoids overflow, and null
// means unmapped.
const uint8_t* IspDevice::memory(uint32_t address, uint32_t count) const {
  if (address < kFlashSize && count <= kFlashSize - address) return flash_.data() + address;
  if (address >= kRamBase && address - kRamBase < kRamSize && count <= kRamSize - (address - kRamBase))
    return ram_.data() + (address - kRamBase);
  return nullptr;
}

bool IspDevice::sectorsPrepared(int first, int last) const {
  for (int s = first; s <= last; ++s)
    if (!prepared_[s]) return false;
  return true;
}

void IspDevice::command(const std::string& line, std::string& out) {
  std::vector<std::string> w = words(line);
  // Every status goes back as its decimal code on a line of its own.
  auto status = [&](int code) { reply(out, std::to_string(code) + "\r\n"); };
  if (w.empty() || w[0].size() != 1) return status(kInvalidCommand);
  const char op = w[0][0];
  // Letters and argument counts in pairs; the even-index check keeps a digit such as '2' from
  // passing as a command. Example: "W 268435456 512" finds 'W' at 8 with arity 2, so three words
  // are needed.
  static const std::string kArity = "A1U1P2E2W2C3G2J0K0N0R2M3B2I2";
  const size_t at = kArity.find(op);
  if (at == std::string::npos || at % 2 != 0) return status(kInvalidCommand);
  if (w.size() != static_cast<size_t>(kArity[at + 1] - '0') + 1) return status(kParamError);
  uint32_t v[3] = {};
  for (size_t i = 1; i < w.size(); ++i) {
    // G's second argument is the mode letter T or A, checked in its case.
    if (op == 'G' && i == 2) break;
    if (!decimal(w[i], &v[i - 1])) return status(kParamError);
  }

  switch (op) {
    case 'A':
      if (v[0] > 1) return status(kParamError);
      echo_ = v[0] == 1;
      trace_(std::string("echo ") + (echo_ ? "1" : "0"));
      return status(kSuccess);
    case 'U':
      if (v[0] != kUnlockCode) return status(kInvalidCode);
      unlocked_ = true;
      trace_("unlocked");
      return status(kSuccess);
    case 'P':
    case 'E': {
      // Prepare needs no unlock; erase needs unlock and every sector in the range prepared, fills
      // the range with 0xFF and unprepares it.
      if (v[0] > v[1] || v[1] >= static_cast<uint32_t>(kSectors)) return status(kInvalidSector);
      const int a = static_cast<int>(v[0]), b = static_cast<int>(v[1]);
      if (op == 'P') {
        for (int s = a; s <= b; ++s) prepared_[s] = true;
        trace_("prepared " + std::to_string(a) + " " + std::to_string(b));
        return status(kSuccess);
      }
      if (!unlocked_) return status(kCmdLocked);
      if (!sectorsPrepared(a, b)) return status(kSectorNotPrepared);
      const uint32_t to = b + 1 < kSectors ? sectorStart(b + 1) : kFlashSize;
      std::fill(flash_.begin() + sectorStart(a), flash_.begin() + to, 0xFF);
      for (int s = a; s <= b; ++s) prepared_[s] = false;
      flashChanged_ = true;
      // The chip erases sector after sector before it answers.
      busyMs_ = config_.eraseMs * static_cast<uint32_t>(b - a + 1);
      trace_("erased " + std::to_string(a) + " " + std::to_string(b));
      return status(kSuccess);
    }
    case 'W':
      // The address must be word-aligned and the count a non-zero word multiple, both inside RAM;
      // data lines then follow in Data state with an empty group.
      if (v[0] % 4 != 0) return status(kAddrError);
      if (v[1] == 0 || v[1] % 4 != 0) return status(kCountError);
      if (v[0] < kRamBase || v[0] - kRamBase > kRamSize || v[1] > kRamSize - (v[0] - kRamBase))
        return status(kAddrNotMapped);
      writeAddress_ = v[0];
      writeCount_ = v[1];
      writeDone_ = 0;
      group_.clear();
      groupLines_ = 0;
      groupBad_ = false;
      state_ = State::Data;
      return status(kSuccess);
    case 'C': {
      const uint32_t dst = v[0], src = v[1], n = v[2];
      // Copy checks run in this order, each with its own code: unlock, 256-aligned destination,
      // word-aligned source, one of four counts, both ranges mapped, target sectors prepared.
      if (!unlocked_) return status(kCmdLocked);
      if (dst % 256 != 0) return status(kDstAddrError);
      if (src % 4 != 0) return status(kSrcAddrError);
      if (n != 256 && n != 512 && n != 1024 && n != 4096) return status(kCountError);
      if (dst >= kFlashSize || n > kFlashSize - dst) return status(kDstAddrNotMapped);
      if (src < kRamBase || src - kRamBase > kRamSize || n > kRamSize - (src - kRamBase))
        return status(kSrcAddrNotMapped);
      const int first = sectorOf(dst), last = sectorOf(dst + n - 1);
      if (!sectorsPrepared(first, last)) return status(kSectorNotPrepared);
      // Programming can only clear bits, as on the chip.
      for (uint32_t i = 0; i < n; ++i) flash_[dst + i] &= ram_[src - kRamBase + i];
      // stuckBit forces bit 0 of that flash byte back to 1 after any copy that covers it, so a
      // later compare there differs.
      if (config_.stuckBit >= dst && config_.stuckBit < static_cast<int64_t>(dst) + n)
        flash_[static_cast<size_t>(config_.stuckBit)] |= 1;
      // A copy unprepares its sectors as an erase does; the next copy needs a new P.
      for (int s = first; s <= last; ++s) prepared_[s] = false;
      flashChanged_ = true;
      trace_("copied " + std::to_string(n) + " " + std::to_string(src) + " " + std::to_string(dst));
      return status(kSuccess);
    }
    case 'G':
      if (!unlocked_) return status(kCmdLocked);
      if (w[2] != "T" && w[2] != "A") return status(kParamError);
      // The success answer goes out first; Running then ignores all input until reset.
      status(kSuccess);
      state_ = State::Running;
      trace_("go " + std::to_string(v[0]) + " " + w[2]);
      return;
    case 'R': {
      if (v[0] % 4 != 0) return status(kAddrError);
      if (v[1] % 4 != 0) return status(kCountError);
      if (!memory(v[0], v[1])) return status(kAddrNotMapped);
      status(kSuccess);
      readAddress_ = v[0];
      readCount_ = v[1];
      readDone_ = 0;
      trace_("read " + std::to_string(v[1]) + " " + std::to_string(v[0]));
      // A zero count answers success and stays in Command; otherwise the first group follows the
      // status at once.
      if (readCount_ == 0) return;
      state_ = State::ReadOut;
      return sendReadGroup(out);
    }
    case 'M': {
      if (v[0] % 4 != 0 || v[1] % 4 != 0) return status(kAddrError);
      if (v[2] % 4 != 0) return status(kCountError);
      const uint8_t* a = memory(v[0], v[2]);
      const uint8_t* b = memory(v[1], v[2]);
      if (!a || !b) return status(kAddrNotMapped);
      const uint8_t* differs = std::mismatch(a, a + v[2], b).first;
      trace_("compared " + std::to_string(v[2]) + " " + std::to_string(v[0]) + " " + std::to_string(v[1]) +
             (differs == a + v[2] ? " same" : " differs"));
      if (differs == a + v[2]) return status(kSuccess);
      // A mismatch answers code 10, then the offset of the first differing byte, e.g.
      // "10\r\n8\r\n" when byte 8 is the first to differ.
      return reply(out, std::to_string(kCompareError) + "\r\n" + std::to_string(differs - a) + "\r\n");
    }
    case 'B':
      if (!isRate(v[0])) return status(kInvalidBaudRate);
      if (v[1] != 1 && v[1] != 2) return status(kInvalidStopBit);
      status(kSuccess);
      // The answer still goes out at the old rate; what follows at the new one.
      baud_ = config_.ignoreBaud ? kKeepRate : v[0];
      trace_("rate " + std::to_string(v[0]) + (config_.ignoreBaud ? " ignored" : ""));
      return;
    case 'I': {
      if (v[0] > v[1] || v[1] >= static_cast<uint32_t>(kSectors)) return status(kInvalidSector);
      const int a = static_cast<int>(v[0]), b = static_cast<int>(v[1]);
      const uint32_t from = sectorStart(a), to = b + 1 < kSectors ? sectorStart(b + 1) : kFlashSize;
      // Words are read little-endian; the first non-blank one answers code 8, its offset from the
      // range start and its value.
      for (uint32_t at = from; at < to; at += 4) {
        const uint32_t word = static_cast<uint32_t>(flash_[at]) | static_cast<uint32_t>(flash_[at + 1]) << 8 |
                              static_cast<uint32_t>(flash_[at + 2]) << 16 | static_cast<uint32_t>(flash_[at + 3]) << 24;
        if (word == 0xFFFFFFFFu) continue;
        trace_("blank-check " + std::to_string(a) + " " + std::to_string(b) + " at " + std::to_string(at));
        return reply(out, std::to_string(kSectorNotBlank) + "\r\n" + std::to_string(at - from) + "\r\n" +
                              std::to_string(word) + "\r\n");
      }
      trace_("blank-check " + std::to_string(a) + " " + std::to_string(b) + " blank");
      return status(kSuccess);
    }
    case 'J':
      return reply(out, "0\r\n" + std::to_string(config_.partId) + "\r\n");
    case 'K':
      // K sends the minor number before the major.
      return reply(out,
                   "0\r\n" + std::to_string(config_.bootMinor) + "\r\n" + std::to_string(config_.bootMajor) + "\r\n");
    case 'N': {
      // refuseSerial 0 or above answers that code alone, in place of the UID lines.
      if (config_.refuseSerial >= 0) return status(config_.refuseSerial);
      std::string text = "0\r\n";
      for (uint32_t u : config_.uid) text += std::to_string(u) + "\r\n";
      return reply(out, text);
    }
  }
}

void IspDevice::dataLine(const std::string& line, std::string& out) {
  const uint32_t pending = writeCount_ - writeDone_;
  // A line is the checksum when the group holds 20 lines or already covers the bytes still
  // pending. Example: W of 1024 takes 20 lines of 45 (900 bytes) and a checksum, then 45, 45 and
  // 34 bytes and a checksum.
  const bool checksumDue = groupLines_ >= kGroupLines || group_.size() >= pending;
  if (!checksumDue) {
    // A bad line still counts toward the 20, adds no bytes and marks the group for RESEND.
    ++groupLines_;
    const unsigned n = line.empty() ? 0 : uuValue(line[0]);
    const size_t chars = (n + 2) / 3 * 4;
    // A line is bad when its length character exceeds 45, its character count does not fit that
    // length, or it would overrun the write.
    if (line.empty() || n > 45 || line.size() != 1 + chars || group_.size() + n > pending) {
      groupBad_ = true;
      return;
    }
    std::vector<uint8_t> decoded;
    for (size_t g = 0; g < chars; g += 4) {
      uint32_t bits = 0;
      for (size_t k = 0; k < 4; ++k) bits = (bits << 6) | uuValue(line[1 + g + k]);
      for (int k = 0; k < 3; ++k) decoded.push_back(static_cast<uint8_t>(bits >> (16 - 8 * k)));
    }
    group_.insert(group_.end(), decoded.begin(), decoded.begin() + n);
    return;
  }
  uint32_t sum = 0, expected = 0;
  for (uint8_t b : group_) sum += b;
  ++checksums_;
  const bool good = decimal(line, &expected) && expected == sum && !groupBad_;
  // The first resend checksums are answered RESEND even when right; checksums_ is not cleared by
  // reset.
  if (good && checksums_ > config_.resend) {
    std::copy(group_.begin(), group_.end(), ram_.begin() + (writeAddress_ - kRamBase + writeDone_));
    writeDone_ += static_cast<uint32_t>(group_.size());
    ramChanged_ = true;
    reply(out, "OK\r\n");
    // Until every byte has arrived the state stays Data for the next group.
    if (writeDone_ >= writeCount_) {
      state_ = State::Command;
      trace_("written " + std::to_string(writeCount_) + " " + std::to_string(writeAddress_));
    }
  } else {
    trace_(good ? "resend forced" : "resend checksum");
    reply(out, "RESEND\r\n");
  }
  // The group is cleared either way, so after RESEND the host repeats the whole group.
  group_.clear();
  groupLines_ = 0;
  groupBad_ = false;
}

void IspDevice::sendReadGroup(std::string& out) {
  // R checked this range before entering ReadOut, so memory answers non-null here.
  const uint8_t* bytes = memory(readAddress_, readCount_);
  std::string text;
  uint32_t at = readDone_, sum = 0;
  // Up to 20 lines of up to 45 bytes from readDone_; sum covers the true bytes, and readGroupEnd_
  // marks where the next group starts once the host answers OK.
  for (unsigned lines = 0; lines < kGroupLines && at < readCount_; ++lines) {
    const size_t n = std::min<uint32_t>(45, readCount_ - at);
    text += uuLine(bytes + at, n) + "\r\n";
    for (size_t i = 0; i < n; ++i) sum += bytes[at + i];
    at += static_cast<uint32_t>(n);
  }
  // A disturbed line: the checksum is that of the true bytes, so the host sees
  // the difference and asks again.
  if (++readGroups_ <= config_.corruptRead) {
    // text[1] is the first data character of the first line; '!' and '"' encode 1 and 2, so the
    // decoded bytes differ. corruptRead counts groups across resets.
    text[1] = text[1] == '!' ? '"' : '!';
    trace_("corrupt-read");
  }
  readGroupEnd_ = at;
  reply(out, text + std::to_string(sum) + "\r\n");
}

void IspDevice::readLine(const std::string& line, std::string& out) {
  if (line == "OK") {
    readDone_ = readGroupEnd_;
    // OK moves past the group; RESEND repeats it from the same readDone_.
    if (readDone_ < readCount_) return sendReadGroup(out);
    trace_("read-done " + std::to_string(readCount_));
    state_ = State::Command;
    return;
  }
  if (line == "RESEND") {
    trace_("read-resend");
    return sendReadGroup(out);
  }
  // Anything else ends the read; the line itself is not a command.
  trace_("read-abort");
  state_ = State::Command;
}

// ---- the program mode

int ispMain(int argc, char** argv) {
  IspSettings settings = ispSettings(argc, argv);
  const IspConfig& config = settings.config;
  const std::string& dumpDir = settings.dumpDir;
  RomLineOptions& line = settings.line;
  const bool trace = settings.trace;
  // With tracing off the device gets a tracer that does nothing; with it on, the line driver
  // shares the same one.
  IspDevice::Trace tracer = trace ? IspDevice::Trace(romSay) : IspDevice::Trace([](const std::string&) {});
  if (trace) line.trace = tracer;
  IspDevice device(config, tracer);
  // Each image is written when it changed (the flash is large, the RAM changes
  // with every data group).
  auto dump = [&]() {
    const bool flash = device.takeFlashChanged(), ram = device.takeRamChanged();
    // Nothing is written without a dump directory; a write failure is reported through romFail.
    if ((!flash && !ram) || dumpDir.empty()) return;
    if ((flash && !writeDump(dumpDir + "/flash.bin", device.flash())) ||
        (ram && !writeDump(dumpDir + "/ram.bin", device.ram())))
      romFail("cannot write the memory dump in " + dumpDir);
    tracer("dump");
  };
  // --flash must name a file of exactly kFlashSize bytes; loading it marks the flash changed, so
  // the dump call below writes it.
  if (!settings.flashFile.empty()) {
    std::vector<uint8_t> bytes;
    if (!readFile(settings.flashFile, bytes) || !device.loadFlash(bytes))
      romFail("--flash needs a readable file of " + std::to_string(IspDevice::kFlashSize) +
              " bytes: " + settings.flashFile);
  }
  dump();
  // Each chunk from the line is answered with the device's output plus the latched busy time and
  // baud change, both cleared as they are read.
  auto take = [&](const uint8_t* bytes, size_t n) {
    RomAnswer answer{device.receive(bytes, n), 0};
    answer.busyMs = device.takeBusyMs();
    answer.baud = device.takeBaud();
    return answer;
  };
  // A reset on the line reaches the device, which keeps its images.
  line.reset = [&]() { device.reset(); };
  // A false result skips the statistics line.
  if (!runRomLine(take, dump, line)) return 0;
  romSay("stats lines=" + std::to_string(device.lines()));
  return 0;
}

}  // namespace sim
