#include "SimRomLine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace sim {

namespace {

volatile sig_atomic_t gRomStop = 0;
volatile sig_atomic_t gRomReset = 0;
void onRomSignal(int) { gRomStop = 1; }
void onRomReset(int) { gRomReset = 1; }

using Ns = int64_t;
constexpr Ns kMs = 1000000;
// Bytes the host may have written that have not crossed the wire yet, when
// paced: a serial driver's transmit buffer (4 KB on Linux). A host that writes
// more blocks as it would on a real port.
constexpr size_t kPacedBacklog = 4096;
// A paced byte is handled when it is due within this much: each wake-up of a
// busy machine may come late, and one per character would add those delays up
// in a reply the host waits for a fixed time. The wire clock itself stays
// exact, so the rate does not change.
constexpr Ns kPacedSlack = kMs / 2;
// A host that reads nothing for this long loses what the device sends, as on a
// real line.
constexpr Ns kStalledOutput = 1000 * kMs;

Ns now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A byte and the time it has crossed the wire.
struct Timed {
  uint8_t byte;
  Ns at;
};

}  // namespace

void romSay(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void romFail(const std::string& message) {
  std::fprintf(stderr, "corelatch-sim: %s\n", message.c_str());
  std::exit(2);
}

bool writeDump(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

unsigned bitsPerCharacter(unsigned cflag) {
  unsigned data = 8;
  switch (cflag & CSIZE) {
    case CS5:
      data = 5;
      break;
    case CS6:
      data = 6;
      break;
    case CS7:
      data = 7;
      break;
    default:
      break;
  }
  return 1 + data + ((cflag & PARENB) ? 1 : 0) + ((cflag & CSTOPB) ? 2 : 1);
}

unsigned baudOf(unsigned speedCode) {
  static const struct {
    speed_t code;
    unsigned rate;
  } kRates[] = {{B300, 300},       {B600, 600},       {B1200, 1200},    {B2400, 2400},   {B4800, 4800},
                {B9600, 9600},     {B19200, 19200},   {B38400, 38400},  {B57600, 57600}, {B115200, 115200},
                {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
  for (const auto& r : kRates)
    if (r.code == speedCode) return r.rate;
  return 0;
}

bool runRomLine(const std::function<RomAnswer(const uint8_t*, size_t)>& receive, const std::function<void()>& afterEach,
                const RomLineOptions& options) {
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return false;

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) romFail(std::string("posix_openpt: ") + std::strerror(errno));
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
    romFail(std::string("pseudo-terminal: ") + std::strerror(errno));
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // The device keeps its end of the line open, so the host may close and open
  // the port at will without hanging the line up; raw so nothing is translated.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) romFail(std::string("cannot open ") + name + ": " + std::strerror(errno));
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
  }

  struct sigaction sa {};
  sa.sa_handler = onRomSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction hup {};
  hup.sa_handler = onRomReset;
  sigaction(SIGHUP, &hup, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A boot ROM answers within microseconds and hosts time their reads by that
  // (a few milliseconds beyond the wire time, then a silent chip is assumed).
  // On a busy machine a raised nice value still left the emulator unscheduled
  // past that wait about once in 30 handshakes at a load of 12 on two cores, so
  // it asks for the lowest real-time round-robin priority: it sleeps in poll
  // between bytes and its work per byte is tiny, and the kernel's real-time
  // throttling bounds what a runaway could take. Without the privilege it falls
  // back to the nice value, which only costs that.
  sched_param rt{};
  rt.sched_priority = 1;
  if (sched_setscheduler(0, SCHED_RR, &rt) != 0) setpriority(PRIO_PROCESS, 0, -10);
  romSay(std::string("pty ") + name);
  romSay("ready");

  // The device's own rate once it switched (B); until then it takes the host's,
  // as the autobaud handshake does.
  unsigned deviceBaud = 0;
  auto hostBaud = [&]() -> unsigned {
    termios now{};
    return tcgetattr(slave, &now) == 0 ? baudOf(cfgetospeed(&now)) : 0;
  };
  // The time one character takes on the wire now: the host sets the rate and
  // framing on its end of the line whenever it opens the port.
  auto characterTime = [&]() -> Ns {
    if (!options.paced) return 0;
    termios now{};
    if (tcgetattr(slave, &now) != 0) return 0;
    const unsigned baud = deviceBaud ? deviceBaud : baudOf(cfgetospeed(&now));
    return baud ? static_cast<Ns>(bitsPerCharacter(now.c_cflag)) * 1000000000 / baud : 0;
  };
  // Ends of a line at different rates see framing errors, not characters.
  auto mismatched = [&]() { return deviceBaud && hostBaud() != deviceBaud; };
  constexpr uint8_t kGarbled = 0xFF;

  std::deque<Timed> in, out;
  Ns inLast = 0, outLast = 0, busyUntil = 0, stalledSince = 0;
  unsigned lastBaud = 0;
  std::vector<pollfd> fds;
  while (!gRomStop) {
    if (gRomReset) {
      gRomReset = 0;
      // What was on its way is lost with the chip's state.
      in.clear();
      out.clear();
      busyUntil = 0;
      deviceBaud = 0;
      if (options.reset) options.reset();
    }
    const Ns t = now();
    const Ns soon = t + (options.paced ? kPacedSlack : 0);
    // The device takes what has arrived, unless it is busy; byte by byte, so
    // that a busy spell holds back the bytes after the one that began it.
    bool took = false;
    // Times are those of the wire, not of this loop's wake-ups.
    while (!in.empty() && soon >= std::max(in.front().at, busyUntil)) {
      const Ns seen = std::max(in.front().at, busyUntil);
      const uint8_t b = in.front().byte;
      in.pop_front();
      took = true;
      RomAnswer answer = receive(&b, 1);
      if (answer.busyMs) busyUntil = seen + static_cast<Ns>(answer.busyMs) * kMs;
      if (!answer.bytes.empty()) {
        const Ns perByte = characterTime();
        const bool garbled = mismatched();
        for (char c : answer.bytes) {
          outLast = std::max({outLast, seen, busyUntil}) + perByte;
          out.push_back({garbled ? kGarbled : static_cast<uint8_t>(c), outLast});
        }
      }
      if (answer.baud) {
        // What follows crosses the wire at the new rate, after the answer.
        deviceBaud = answer.baud != kKeepRate ? answer.baud : deviceBaud ? deviceBaud : hostBaud();
        if (options.trace) options.trace("device-baud " + std::to_string(deviceBaud));
      }
    }
    if (took) afterEach();
    // What has crossed the wire back goes to the host.
    size_t due = 0;
    while (due < out.size() && out[due].at <= soon) ++due;
    if (due) {
      uint8_t buf[4096];
      const size_t n = std::min(due, sizeof buf);
      for (size_t i = 0; i < n; ++i) buf[i] = out[i].byte;
      ssize_t w = ::write(master, buf, n);
      if (w > 0) {
        out.erase(out.begin(), out.begin() + w);
        stalledSince = 0;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        out.clear();
      } else if (!stalledSince) {
        stalledSince = t;
      } else if (t - stalledSince > kStalledOutput) {
        out.clear();
        stalledSince = 0;
      }
    }

    fds.clear();
    const bool room = !options.paced || in.size() < kPacedBacklog;
    short events = room ? POLLIN : 0;
    if (stalledSince) events |= POLLOUT;
    fds.push_back({master, events, 0});
    std::vector<size_t> firsts;
    for (RomPort* p : options.ports) {
      firsts.push_back(fds.size());
      p->addPollFds(fds);
    }
    Ns wake = t + 200 * kMs;
    if (!in.empty()) wake = std::min(wake, std::max(in.front().at, busyUntil));
    if (!out.empty() && !stalledSince) wake = std::min(wake, out.front().at);
    if (stalledSince) wake = std::min(wake, t + kMs);
    for (RomPort* p : options.ports) {
      const int ms = p->timeoutMs();
      if (ms >= 0) wake = std::min(wake, t + static_cast<Ns>(ms) * kMs);
    }
    const Ns wait = std::max<Ns>(0, wake - t);
    timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    int n = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (n < 0 && errno != EINTR) romFail(std::string("poll: ") + std::strerror(errno));
    if (n < 0) continue;
    for (size_t i = 0; i < options.ports.size(); ++i) options.ports[i]->service(fds.data() + firsts[i]);
    if (n == 0) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    uint8_t buf[4096];
    const size_t want = options.paced ? kPacedBacklog - in.size() : sizeof buf;
    ssize_t got = ::read(master, buf, want);
    if (got <= 0) continue;
    if (options.trace) {
      termios set{};
      if (tcgetattr(slave, &set) == 0 && baudOf(cfgetospeed(&set)) != lastBaud) {
        lastBaud = baudOf(cfgetospeed(&set));
        options.trace("baud " + std::to_string(lastBaud));
      }
    }
    const Ns readAt = now();
    const Ns perByte = characterTime();
    const bool garbled = mismatched();
    if (garbled && options.trace) options.trace("baud-mismatch " + std::to_string(got));
    for (ssize_t i = 0; i < got; ++i) {
      inLast = std::max(inLast, readAt) + perByte;
      in.push_back({garbled ? kGarbled : buf[i], inLast});
    }
  }
  ::close(slave);
  ::close(master);
  return true;
}

}  // namespace sim
