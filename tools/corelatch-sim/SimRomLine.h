// What the boot-ROM modes share: the serial line on a pseudo-terminal (paced at
// the port's rate when asked), the process plumbing around it, and memory dumps.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// A line on standard output, flushed at once (tests read it as it comes).
void romSay(const std::string& line);
// "corelatch-sim: <message>" on standard error, exit status 2.
[[noreturn]] void romFail(const std::string& message);
// Writes a memory image by way of a temporary file, so a reader never sees half of it.
bool writeDump(const std::string& path, const std::vector<uint8_t>& bytes);
// The whole of a file (an earlier dump, say).
bool readFile(const std::string& path, std::vector<uint8_t>& bytes);

// What the device sends back for bytes it took, and for how long it is busy
// afterwards: the answer and any further input wait until then (a flash erase).
struct RomAnswer {
  std::string bytes;
  uint32_t busyMs = 0;
  // The device's line rate from the next byte on (0: unchanged; kKeepRate: the
  // rate it runs at now, whatever the host's port does later). Until the first
  // change and after a reset it follows the host's port (autobaud).
  unsigned baud = 0;
};
constexpr unsigned kKeepRate = ~0u;

// Something else the line's loop serves beside the pseudo-terminal (the HID side
// of a boot ROM).
class RomPort {
 public:
  virtual ~RomPort() = default;
  virtual void addPollFds(std::vector<pollfd>& fds) = 0;
  // Gets the entries its addPollFds added, in order; also called when the wait
  // ended without events, for the port's timers.
  virtual void service(const pollfd* fds) = 0;
  // Longest wait before the port's next service in milliseconds (-1: none).
  virtual int timeoutMs() const { return -1; }
};

struct RomLineOptions {
  // Bytes take the time they take on a wire at the rate and framing the host
  // set on the port (start bit, data bits, parity, stop bits), both ways, and
  // the device sees them one by one as they arrive. Off: as fast as they come.
  bool paced = false;
  std::vector<RomPort*> ports;
  // Called on SIGHUP: the chip's reset line (the line itself stays as it is).
  std::function<void()> reset;
  // When set, gets "baud N" whenever bytes arrive at a rate other than the last
  // one seen (the host opened the port at another rate).
  std::function<void(const std::string&)> trace;
};

// Bits one character takes on the wire with these line settings, and the rate in
// bits per second (0 when the settings name none).
unsigned bitsPerCharacter(unsigned cflag);
unsigned baudOf(unsigned speedCode);

// Opens a raw pseudo-terminal whose device end stays open (the host may open and
// close the port at will), prints "pty PATH" and "ready", then hands what the
// host sends to receive (one byte at a time) and writes back its answer,
// calling afterEach after the bytes taken at one time, before their answers go
// out. Ends on SIGTERM, SIGINT or the
// end of the starting process. False when that process had already ended before
// the line was opened.
bool runRomLine(const std::function<RomAnswer(const uint8_t*, size_t)>& receive, const std::function<void()>& afterEach,
                const RomLineOptions& options = {});

}  // namespace sim
