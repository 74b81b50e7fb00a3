// The ROM boot loader of an NXP part as a serial device: the autobaud
// handshake, the ISP command lines with their echo and status replies, data
// written to RAM and read back as uuencoded lines in checksummed groups, RAM
// copied to a 512 KB flash of 30 sectors, compare, blank check, a change of the
// line rate, and switches that make it misbehave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct IspConfig {
  uint32_t partId = 0x26113F37;
  uint32_t bootMajor = 4;
  uint32_t bootMinor = 1;
  uint32_t uid[4] = {0x0F0A1B2C, 0x3D4E5F60, 0x71829304, 0xA5B6C7D8};
  uint8_t flashFill = 0x5A;  // what the flash holds before the first erase
  // -1: waits for the handshake. 0 or 1: starts in command mode with echo off
  // or on, as a part an earlier host synchronised and left without a reset.
  int startSynced = -1;

  // Faults.
  bool silent = false;       // answer nothing at all
  unsigned muteAfter = 0;    // after N command lines, neither echo nor reply
  unsigned resend = 0;       // answer RESEND to the first N checksums
  bool badEcho = false;      // echo "#" for the first byte of every line
  unsigned dropLine = 0;     // ignore the Nth line after the handshake whole, once
  int refuseSerial = -1;     // answer N with this return code instead
  unsigned eraseMs = 0;      // an erase takes this long per sector before its answer
  unsigned corruptRead = 0;  // the first N groups a read sends carry one wrong byte
  bool ignoreBaud = false;   // answer B with success but keep the rate
  int64_t stuckBit = -1;     // bit 0 of the flash byte here stays 1 (a worn cell)
};

class IspDevice {
 public:
  static constexpr uint32_t kFlashSize = 512 * 1024;
  static constexpr uint32_t kRamBase = 0x10000000;
  static constexpr uint32_t kRamSize = 32 * 1024;
  static constexpr int kSectors = 30;
  static constexpr uint32_t kUnlockCode = 23130;

  using Trace = std::function<void(const std::string& line)>;
  IspDevice(const IspConfig& config, Trace trace);

  // Bytes from the host; answers what the device sends back (echo and replies).
  std::string receive(const uint8_t* bytes, size_t count);
  // How long the device stays busy after the bytes it took last (an erase);
  // cleared by asking.
  uint32_t takeBusyMs();
  // The line rate the device switched to after the bytes it took last (B),
  // 0 when it did not; cleared by asking.
  unsigned takeBaud();
  // The reset line: back to the autobaud handshake with echo on, locked and
  // nothing prepared; flash and RAM keep what they hold.
  void reset();

  const std::vector<uint8_t>& flash() const { return flash_; }
  // The flash as an earlier run left it (512 KB).
  bool loadFlash(const std::vector<uint8_t>& bytes);
  const std::vector<uint8_t>& ram() const { return ram_; }
  // True once after the flash or RAM changed.
  bool takeFlashChanged();
  bool takeRamChanged();

  uint64_t lines() const { return lineCount_; }

 private:
  enum class State { Autobaud, SyncLine, Crystal, Command, Data, ReadOut, Running };

  void onByte(uint8_t b, std::string& out);
  void onLine(const std::string& line, std::string& out);
  void command(const std::string& line, std::string& out);
  void dataLine(const std::string& line, std::string& out);
  void readLine(const std::string& line, std::string& out);
  void sendReadGroup(std::string& out);
  // The bytes at address, when all count of them are mapped; null otherwise.
  const uint8_t* memory(uint32_t address, uint32_t count) const;
  uint32_t sectorStart(int sector) const;
  void reply(std::string& out, const std::string& text);
  int sectorOf(uint32_t address) const;
  bool sectorsPrepared(int first, int last) const;

  IspConfig config_;
  Trace trace_;
  State state_ = State::Autobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  bool prepared_[kSectors] = {};
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  bool flashChanged_ = true;
  bool ramChanged_ = true;
  uint32_t busyMs_ = 0;
  unsigned baud_ = 0;

  std::string line_;
  bool dropping_ = false;
  bool lineStarted_ = false;
  uint64_t lineCount_ = 0;     // lines after the handshake, dropped ones included
  uint64_t resetLines_ = 0;    // the same since the last reset
  bool dropped_ = false;       // the line to drop has gone
  uint64_t commandCount_ = 0;  // command lines taken
  unsigned checksums_ = 0;

  // The write in progress.
  uint32_t writeAddress_ = 0;
  uint32_t writeCount_ = 0;
  uint32_t writeDone_ = 0;
  std::vector<uint8_t> group_;
  unsigned groupLines_ = 0;
  bool groupBad_ = false;

  // The read in progress: what the host has confirmed, and the group sent last.
  uint32_t readAddress_ = 0;
  uint32_t readCount_ = 0;
  uint32_t readDone_ = 0;
  uint32_t readGroupEnd_ = 0;
  unsigned readGroups_ = 0;
};

// corelatch-sim --isp ...: the boot loader on a pseudo-terminal.
int ispMain(int argc, char** argv);

}  // namespace sim
