// The boot ROM of an i.MX processor speaking its serial download protocol (SDP)
// over a UART: 16-byte commands, file writes into a RAM model, register and
// memory reads and writes, DCD tables, status, a jump that needs an image
// vector table, and switches that make it misbehave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct SdpConfig {
  bool silent = false;         // answer nothing at all
  bool badStatus = false;      // confirm file writes with 0 instead of 0x88888888
  bool shortResponse = false;  // send the 4-byte mode word but no status word
  bool jumpAnywhere = false;   // jump without looking for a vector table
  bool corruptRead = false;    // memory read back has its first byte inverted
};

// One answer of the ROM: the mode word, then (mostly) a status word, or the
// memory a read asked for. Over the UART they go out as little-endian words
// and the bytes; over HID as report 3 and report 4 (64 bytes each).
struct SdpReply {
  uint32_t mode;
  bool hasStatus;
  uint32_t status;
  std::vector<uint8_t> data = {};
};

class SdpDevice {
 public:
  static constexpr uint32_t kRamBase = 0x00900000;
  static constexpr uint32_t kRamSize = 256 * 1024;
  static constexpr uint32_t kHabOpen = 0x56787856;
  static constexpr uint32_t kStatusIdle = 0xF0F0F0F0;
  static constexpr uint32_t kWriteComplete = 0x88888888;
  static constexpr uint32_t kWriteFailed = 0x12345678;
  static constexpr uint32_t kRegisterWritten = 0x128A8A12;
  static constexpr uint32_t kSkipDcdAck = 0x900DD009;
  // The error status after a jump to an address without an image vector table.
  static constexpr uint32_t kJumpFailed = 0x33333333;

  using Trace = std::function<void(const std::string& line)>;
  SdpDevice(const SdpConfig& config, Trace trace);

  // Bytes from the host (command and data bytes, without HID report IDs);
  // answers what the device sends back.
  std::vector<SdpReply> receive(const uint8_t* bytes, size_t count);
  // The line has been quiet for a while: a command begun and not finished is
  // dropped (a stray byte before the host's first command, say), so the next
  // command is read from its first byte. File data being received is kept.
  void lineIdle();
  // The replies as the UART carries them.
  static std::string uartBytes(const std::vector<SdpReply>& replies);

  const std::vector<uint8_t>& ram() const { return ram_; }
  // Called with the address of every jump the ROM takes (one to a valid image
  // vector table), after its answer is made.
  void setOnJump(std::function<void(uint32_t address)> onJump) { onJump_ = std::move(onJump); }
  bool takeChanged();
  uint64_t commands() const { return commands_; }

 private:
  void onCommand(std::vector<SdpReply>& out);
  void answer(std::vector<SdpReply>& out, uint32_t status);
  void dataDone(std::vector<SdpReply>& out);
  void runDcd(const std::vector<uint8_t>& table);
  // Memory as the ROM's bus sees it: the RAM, and registers elsewhere that hold
  // what was written to them (0 before).
  uint8_t readByte(uint32_t address) const;
  void writeByte(uint32_t address, uint8_t value);
  uint32_t readValue(uint32_t address, unsigned width) const;
  void writeValue(uint32_t address, unsigned width, uint32_t value);
  bool inRam(uint32_t address, uint32_t count) const;
  bool validIvt(uint32_t address, uint32_t* entry) const;

  SdpConfig config_;
  Trace trace_;
  std::function<void(uint32_t)> onJump_;
  std::vector<uint8_t> ram_;
  std::map<uint32_t, uint8_t> registers_;
  uint32_t errorStatus_ = kStatusIdle;
  bool changed_ = true;
  std::vector<uint8_t> command_;
  uint64_t commands_ = 0;
  // The file write or DCD table in progress.
  bool receiving_ = false;
  bool dcd_ = false;
  std::vector<uint8_t> dcdTable_;
  uint32_t address_ = 0;
  uint32_t expected_ = 0;
  uint32_t received_ = 0;
  bool inRange_ = false;
};

// corelatch-sim --sdp ...: the ROM on a pseudo-terminal.
int sdpMain(int argc, char** argv);

}  // namespace sim
