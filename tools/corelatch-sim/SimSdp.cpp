#include "SimSdp.h"

#include "SimHid.h"
#include "SimLiveloader.h"
#include "SimRomLine.h"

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

namespace {

const char kSdpHelp[] =
    "Usage: corelatch-sim --sdp [options]\n"
    "Emulates the boot ROM of an i.MX processor speaking its serial download protocol\n"
    "over a UART, on a pseudo-terminal. Commands are 16 bytes (address and count\n"
    "big-endian): ERROR_STATUS (05 05) answers the mode word 56787856 and the status\n"
    "F0F0F0F0; WRITE_FILE (04 04) takes the byte count that follows and then answers\n"
    "the mode word and 88888888 (12345678 outside RAM); JUMP_ADDRESS (0B 0B) answers\n"
    "the mode word. Words go out little-endian. RAM: 256 KB at 0x00900000. A command\n"
    "left unfinished while the UART is quiet for 20 ms is dropped (traced \"dropped N\").\n"
    "\n"
    "  --pty                 the pseudo-terminal (always there; implied)\n"
    "  --pace                the pseudo-terminal carries bytes at the rate the host set\n"
    "                        on it, as a real line would (default: as fast as they come)\n"
    "  --hid-bus PATH        also serve the ROM's HID side on the Unix-domain socket PATH\n"
    "                        (the recovery uses it when CORELATCH_HID_BUS=PATH is set):\n"
    "                        commands in report 1, data in report 2, answers as report 3\n"
    "                        (mode word) and report 4 (status word, 64 bytes)\n"
    "  --hid-id VID:PID      the HID device's vendor and product id, hexadecimal\n"
    "                        (default 1FC9:0130)\n"
    "  --dump DIR            keep DIR/ram.bin up to date: written at start and after\n"
    "                        every change, before the answer goes out\n"
    "\n"
    "The liveloader (started by the first JUMP_ADDRESS, whatever was written):\n"
    "  --usb-bus PATH        the jump plugs the liveloader into a simulated USB bus\n"
    "                        served on the Unix-domain socket PATH (the library uses it\n"
    "                        when CORELATCH_USB_BUS=PATH is set); without it a jump\n"
    "                        starts nothing\n"
    "  --loader-serial HEX   its serial number (default DEADDEAD; a device's own for a\n"
    "                        device-specific loader)\n"
    "  --fingerprint W0,W1,W2,W3  the chip's fingerprint as four hexadecimal words; the\n"
    "                        liveloader answers system option 39 parameter i with word\n"
    "                        3 - i (default 0A1B2C3D,4E5F6071,8293A4B5,C6D7E8F9)\n"
    "  --device FILE         its entities from a device description (its identity is\n"
    "                        the switches'); without it the system entity only\n"
    "  --model N, --firmware VERSION, --build N  its identity (defaults as for a device)\n"
    "  --upgrade-block N, --restart-ms MS  as for a device; it runs its loader from the\n"
    "                        start and takes firmware slices, and after REBOOT reports\n"
    "                        the new image's version and build\n"
    "  --state DIR           keep its flash in DIR/SERIAL/flash.bin (format as for a\n"
    "                        device's --state; SERIAL its serial number): read when it\n"
    "                        starts, written at LOAD, REBOOT and exit\n"
    "\n"
    "Faults:\n"
    "  --silent              answer nothing\n"
    "  --bad-status          confirm file writes with the status 00000000\n"
    "  --short-response      send the mode word but no status word\n"
    "\n"
    "  --trace               print \"error-status\", \"write-file ADDRESS COUNT\",\n"
    "                        \"written COUNT ADDRESS [unmapped]\", \"jump ADDRESS\",\n"
    "                        \"tx STATUS\", \"tx short\", \"bad-command\", \"dump\",\n"
    "                        \"hid-open VID:PID [refused]\", \"hid-out ID SIZE\" (one output\n"
    "                        report, ID included), \"hid-close\", \"baud N\" (bytes\n"
    "                        arrive at a new rate), \"liveloader PATH\" and\n"
    "                        the device's lines (usb-..., upgrade ...) on standard output\n"
    "  --help                print this text\n"
    "\n"
    "Standard output starts with \"hid-bus PATH\" (with --hid-bus), \"pty PATH\" and\n"
    "\"ready\". SIGTERM or SIGINT ends the\n"
    "program after a line \"stats commands=N\"; so does the end of the process that\n"
    "started it.\n";

}  // namespace

int sdpMain(int argc, char** argv) {
  SdpConfig config;
  std::string dumpDir, hidBus;
  unsigned hidVendor = 0x1FC9, hidProduct = 0x0130;
  RomLineOptions line;
  bool trace = false;
  LiveloaderOptions live;
  live.description.identity.serial = 0xDEADDEAD;
  live.description.identity.name = "liveloader";
  std::string liveDevice;
  auto hexWord = [](const std::string& option, const std::string& text) -> uint32_t {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (errno || text.empty() || *end || text[0] == '-' || v > 0xFFFFFFFFul)
      romFail("bad value for " + option + ": " + text);
    return static_cast<uint32_t>(v);
  };
  auto decimal = [](const std::string& option, const char* text, unsigned long max) -> unsigned long {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno || !*text || *end || text[0] == '-' || v > max) romFail("bad value for " + option + ": " + text);
    return v;
  };
  auto value = [&](int& i, const std::string& a) -> const char* {
    if (i + 1 >= argc) romFail(a + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kSdpHelp, stdout);
      return 0;
    } else if (a == "--sdp" || a == "--pty") {
    } else if (a == "--dump") {
      if (i + 1 >= argc) romFail(a + " needs a value");
      dumpDir = argv[++i];
    } else if (a == "--pace") {
      line.paced = true;
    } else if (a == "--hid-bus") {
      if (i + 1 >= argc || !*argv[i + 1]) romFail(a + " needs a socket path");
      hidBus = argv[++i];
    } else if (a == "--hid-id") {
      char tail;
      if (i + 1 >= argc || std::sscanf(argv[i + 1], "%x:%x%c", &hidVendor, &hidProduct, &tail) != 2 ||
          hidVendor > 0xFFFF || hidProduct > 0xFFFF)
        romFail(a + " needs VID:PID in hexadecimal");
      ++i;
    } else if (a == "--usb-bus") {
      live.usbBus = value(i, a);
      if (live.usbBus.empty()) romFail(a + " needs a socket path");
    } else if (a == "--loader-serial") {
      live.description.identity.serial = hexWord(a, value(i, a));
    } else if (a == "--fingerprint") {
      std::string words = value(i, a);
      for (int k = 0; k < 4; ++k) {
        const size_t comma = words.find(',');
        if ((k < 3) != (comma != std::string::npos)) romFail(a + " needs four hexadecimal words W0,W1,W2,W3");
        live.fingerprint[k] = hexWord(a, words.substr(0, comma));
        words = k < 3 ? words.substr(comma + 1) : "";
      }
    } else if (a == "--device") {
      liveDevice = value(i, a);
    } else if (a == "--model") {
      live.description.identity.model = static_cast<uint8_t>(decimal(a, value(i, a), 255));
    } else if (a == "--firmware") {
      if (!parseVersion(value(i, a), live.description.identity.version)) romFail(a + " needs MAJOR.MINOR.PATCH");
    } else if (a == "--build") {
      live.description.identity.build = static_cast<uint32_t>(decimal(a, value(i, a), 0xFFFFFFFFul));
    } else if (a == "--upgrade-block") {
      live.description.upgrade.blockSize = static_cast<uint16_t>(decimal(a, value(i, a), 65535));
    } else if (a == "--restart-ms") {
      live.description.upgrade.restartMs = static_cast<uint32_t>(decimal(a, value(i, a), 600000));
    } else if (a == "--state") {
      live.description.upgrade.stateDir = value(i, a);
      if (live.description.upgrade.stateDir.empty()) romFail(a + " needs a directory");
    } else if (a == "--silent") {
      config.silent = true;
    } else if (a == "--bad-status") {
      config.badStatus = true;
    } else if (a == "--short-response") {
      config.shortResponse = true;
    } else if (a == "--trace") {
      trace = true;
    } else {
      romFail("unknown option for --sdp: " + a + " (see --sdp --help)");
    }
  }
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
    hid = std::make_unique<HidServer>(static_cast<uint16_t>(hidVendor), static_cast<uint16_t>(hidProduct), take, dump,
                                      tracer);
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
