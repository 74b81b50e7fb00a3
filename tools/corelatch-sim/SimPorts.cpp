/*
 * Carries a host's bytes to the simulated device and its answers back, over a TCP connection or a
 * pseudo-terminal. A port's service reads what arrived and hands it to Session::onBytes, which
 * decodes raw or framed packets, passes each to the device and either sends the replies at once or
 * holds them for a configured delay. Every outgoing packet goes through Session::send, which
 * applies the drop, corrupt and garbage faults before calling the Writer that attach installed.
 * tick pushes out heartbeats, due packets, held replies and stream samples, and timeoutMs tells
 * the main loop how long it may wait before the next service call. service relies on the pollfd
 * entries having been added by addPollFds in the same order.
 */
#include "SimPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Monotonic milliseconds cut to 32 bits, so the value wraps about every 49.7 days; callers compare
// through a signed difference, which stays right across the wrap.
uint32_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}

// A decimal or 0x number within [low, high]; false when it is not one.
bool numberIn(const std::string& text, unsigned long low, unsigned long high, unsigned long& out) {
  // strtoul on "" consumes nothing and leaves end at the terminator, so without this check an
  // empty text would pass as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text.c_str(), &end, 0);
  // strtoul accepts a leading minus and negates the result, so "-1" would come back as a huge
  // value; the first character is therefore checked as well.
  return errno == 0 && *end == '\0' && text[0] != '-' && out >= low && out <= high;
}

}  // namespace

// Example: "3.2.5=200x4" gives eq=5, d1=1, d2=3, x=9, so command 3, index 2, option 5, 200 ms, for
// the first 4 requests only; "3.*.5=0x10" has its x right after "=0", so it is read as
// hexadecimal: 16 ms for every request on any index.
std::string parseReplyDelay(const std::string& value, ReplyDelay& out) {
  const std::string bad =
      "bad value for --reply-delay: " + value + " (COMMAND.INDEX.OPTION=MS or =MSxN, MS 1..60000, N 1..1000000)";
  const size_t eq = value.find('='), d1 = value.find('.');
  // The count's x, not that of a hexadecimal MS.
  size_t x = value.rfind('x');
  if (x == std::string::npos || eq == std::string::npos || x < eq || (x == eq + 2 && value[eq + 1] == '0'))
    x = std::string::npos;
  const size_t d2 = d1 == std::string::npos ? d1 : value.find('.', d1 + 1);
  // Both dots have to come before the '='; a dot inside the value part leaves d2 beyond eq and the
  // text is refused.
  if (eq == std::string::npos || d2 == std::string::npos || d2 > eq) return bad;
  // times stays 0 when no count is given, which ReplyDelay reads as every request.
  unsigned long command, index = 0, option, ms, times = 0;
  const std::string indexText = value.substr(d1 + 1, d2 - d1 - 1);
  const std::string msText = value.substr(eq + 1, x == std::string::npos ? std::string::npos : x - eq - 1);
  if (!numberIn(value.substr(0, d1), 0, 255, command) || !numberIn(value.substr(d2 + 1, eq - d2 - 1), 0, 63, option) ||
      !numberIn(msText, 1, 60000, ms) || (indexText != "*" && !numberIn(indexText, 0, 31, index)) ||
      (x != std::string::npos && !numberIn(value.substr(x + 1), 1, 1000000, times)))
    return bad;
  out.command = static_cast<uint8_t>(command);
  out.index = indexText == "*" ? -1 : static_cast<int>(index);
  out.option = static_cast<uint8_t>(option);
  out.ms = static_cast<uint32_t>(ms);
  out.times = static_cast<unsigned>(times);
  return "";
}

// ---- Session

Session::Session(Device& device, Faults& faults, bool framed, Trace trace)
    : device_(device), faults_(faults), framed_(framed), trace_(std::move(trace)) {}

// Resets everything that belongs to one connection, so bytes left half-decoded by the previous
// host cannot join the new host's stream. The garbage fault and the close-after count also start
// over.
void Session::attach(uint32_t nowMs, Writer writer) {
  writer_ = std::move(writer);
  attached_ = true;
  garbageSent_ = false;
  receivedThisConnection_ = 0;
  raw_.reset();
  frames_.reset();
  device_.hostAttached(host_, nowMs);
}

// Replies still held back are discarded: they are never sent, not even to the next host.
void Session::detach() {
  attached_ = false;
  writer_ = nullptr;
  held_.clear();
}

// Bits 0x40 and 0x80 of the second byte must differ, which keeps only gets and sets. The option is
// its low six bits and the index the low five bits of the third byte. The first rule that matches
// and still has uses left wins, and it uses one up.
uint32_t Session::delayOf(const Packet& request) {
  const auto& d = request.data;
  // Entity requests only: a get or a set, not an acknowledgement or a sample.
  if (d.size() < 3 || ((d[1] & 0x40) != 0) == ((d[1] & 0x80) != 0)) return 0;
  for (ReplyDelay& r : faults_.delays) {
    if (r.command != d[0] || r.option != (d[1] & 0x3F) || (r.index >= 0 && r.index != (d[2] & 0x1F))) continue;
    if (r.times && r.used >= r.times) continue;
    ++r.used;
    return r.ms;
  }
  return 0;
}

bool Session::onBytes(const uint8_t* bytes, size_t count) {
  std::vector<Packet> packets;
  if (framed_) {
    // Only the frame decoder reports rejected input; the raw decoder gives no such count.
    int rejected = frames_.feed(bytes, count, packets);
    for (int i = 0; i < rejected; ++i) trace("bad-frame");
  } else {
    raw_.feed(bytes, count, packets);
  }
  for (const Packet& p : packets) {
    ++received_;
    ++receivedThisConnection_;
    trace("rx " + p.hex());
    Device::Replies replies;
    device_.receive(host_, p, replies);
    // Answers to sync requests are left out of the fault counts: the host sends
    // them in bursts, and a fault in every burst would keep it syncing for ever.
    bool counted = p.address != 0xAD;
    // A held request skips the close-after check below. The next request answered at once still
    // meets it, because the test is >=.
    if (const uint32_t delay = delayOf(p)) {
      // Due times are taken on arrival and tick releases only from the front. A shorter delay
      // queued behind a longer one therefore goes out together with it.
      for (Packet& r : replies) held_.push_back({nowMs() + delay, std::move(r), counted});
      continue;
    }
    for (const Packet& r : replies) send(r, true, counted);
    // Only raw sessions, that is TCP, can ask for a close; a framed session never returns false.
    if (!framed_ && faults_.closeAfter && receivedThisConnection_ >= faults_.closeAfter) {
      faults_.closeAfter = 0;  // once: the next connection stays up
      return false;
    }
  }
  return true;
}

// -1 means nothing is due. Otherwise it is the smallest non-negative wait among heartbeat,
// samples, device deadline and the oldest held reply.
int Session::msUntilHeartbeat(uint32_t nowMs) const {
  if (!attached_ || faults_.silent) return -1;
  // Whichever comes first: a heartbeat, stream samples or a restart's end.
  int wait = device_.msUntilHeartbeat(host_, nowMs);
  // Example: dueMs 1000 gives 10 at time 990; at 1005 the difference is -5, which is clamped to 0
  // so the overdue reply is served at once.
  const int held = held_.empty() ? -1 : std::max(0, static_cast<int32_t>(held_.front().dueMs - nowMs));
  for (int t : {device_.msUntilSamples(host_), device_.msUntilDue(nowMs), held})
    if (t >= 0 && (wait < 0 || t < wait)) wait = t;
  return wait;
}

void Session::tick(uint32_t nowMs) {
  if (!attached_ || faults_.silent) return;
  Packet hb;
  // Heartbeats are neither replies nor counted, so they cannot trigger the garbage burst or take
  // part in the drop and corrupt counts.
  if (device_.takeHeartbeat(host_, nowMs, hb)) send(hb, false, false);
  Packet later;
  if (device_.takeDue(nowMs, later)) send(later, true, false);
  while (!held_.empty() && static_cast<int32_t>(held_.front().dueMs - nowMs) <= 0) {
    send(held_.front().packet, true, held_.front().counted);
    held_.pop_front();
  }
  // Stream samples are not replies: the drop and corrupt counts leave them alone.
  Device::Replies samples;
  device_.takeSamples(host_, samples);
  for (const Packet& s : samples) send(s, true, false);
}

// One counter, replies_, drives both drop and corrupt, and a drop returns before corruption is
// checked. With dropEvery 3 and corruptEvery 2, reply 6 is dropped rather than corrupted.
void Session::send(const Packet& packet, bool isReply, bool counted) {
  if (faults_.silent || !writer_) return;
  if (counted) {
    ++replies_;
    if (faults_.dropEvery && replies_ % faults_.dropEvery == 0) {
      trace("drop " + packet.hex());
      return;
    }
  }
  // Corruption flips the low bit of the first byte on the wire, which in framed mode is the
  // frame's first byte, not the packet's.
  std::vector<uint8_t> bytes = framed_ ? encodeFrame(packet) : packet.wire();
  if (counted && faults_.corruptEvery && replies_ % faults_.corruptEvery == 0) {
    bytes[0] ^= 0x01;
    trace("corrupt " + packet.hex());
  }
  if (isReply && faults_.garbage && !garbageSent_) {
    garbageSent_ = true;
    std::vector<uint8_t> junk(faults_.garbage);
    for (uint8_t& b : junk) {
      // A linear congruential step that keeps its state in the shared Faults. Each connection
      // therefore gets different junk, drawn from bits 16 to 23 of the seed.
      faults_.seed = faults_.seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(faults_.seed >> 16);
    }
    trace("garbage " + hexBytes(junk.data(), junk.size()));
    writer_(junk);
  }
  trace((isReply ? "tx " : "hb ") + packet.hex());
  // sent_ counts only writes that succeeded; the result of the garbage write is not checked.
  if (writer_(bytes)) ++sent_;
}

// ---- TCP

TcpPort::TcpPort(Device& device, Faults& faults, Trace trace)
    : session_(device, faults, false, trace), faults_(faults), trace_(std::move(trace)) {}

TcpPort::~TcpPort() {
  if (connFd_ >= 0) ::close(connFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

// With port 0 the kernel picks a free port. getsockname stores the real one in port_, so a reopen
// after a restart binds the same number. SO_REUSEADDR lets that rebind succeed while old
// connections linger.
std::string TcpPort::open(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return "not an IPv4 address: " + address;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
  if (::listen(listenFd_, 4) != 0) return std::string("listen: ") + std::strerror(errno);
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  address_ = address;
  return "";
}

int TcpPort::timeoutMs(uint32_t nowMs) const {
  int t = session_.msUntilHeartbeat(nowMs);
  if (reopening_) {
    int32_t left = static_cast<int32_t>(reopenAt_ - nowMs);
    int r = left < 0 ? 0 : left;
    t = t < 0 ? r : std::min(t, r);
  }
  return t;
}

// Closing the listening socket makes the host's connects fail until the reopen. forever leaves
// reopening_ false, so the port never comes back.
void TcpPort::restart(uint32_t ms, bool forever, uint32_t nowMs) {
  closeConnection(true, "restart");
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  trace_(forever ? "tcp down for-ever" : "tcp down " + std::to_string(ms));
  reopening_ = !forever;
  reopenAt_ = nowMs + ms;
}

// Always exactly two entries, at fixed places: fds[0] for listening and fds[1] for the connection,
// as service reads them.
void TcpPort::addPollFds(std::vector<pollfd>& fds) {
  fds.push_back({listenFd_, POLLIN, 0});
  fds.push_back({connFd_, POLLIN, 0});  // a negative fd is ignored by poll
}

void TcpPort::closeConnection(bool reset, const char* why) {
  if (connFd_ < 0) return;
  if (reset) {
    // Linger on with a zero timeout makes close send a reset instead of a FIN.
    linger lg{1, 0};
    setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(connFd_);
  connFd_ = -1;
  session_.detach();
  trace_(std::string("close tcp ") + why);
}

void TcpPort::service(const pollfd* fds, uint32_t nowMs) {
  // Signed difference, so a wrapped clock still counts as past the reopen time.
  if (reopening_ && static_cast<int32_t>(nowMs - reopenAt_) >= 0) {
    reopening_ = false;
    std::string err = open(address_, port_);
    trace_(err.empty() ? "tcp up" : "tcp up failed: " + err);
    return;  // the poll entries are stale now
  }
  if (listenFd_ >= 0 && (fds[0].revents & POLLIN)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // The device keeps one connection: a new host takes the place of the old.
      closeConnection(false, "replaced");
      int one = 1;
      // No Nagle delay for the small packets, and a 2 s send timeout bounds how long a host that
      // stops reading can block the writer.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      connFd_ = fd;
      session_.attach(nowMs, [this](const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (connFd_ >= 0 && done < bytes.size()) {
          // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE;
          // partial sends are continued until every byte is out.
          ssize_t n = ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          done += static_cast<size_t>(n);
        }
        return done == bytes.size();
      });
      trace_("accept tcp");
      return;  // the old connection's poll entry is stale now
    }
  }
  // Hang-up and error are watched too, so the recv below sees the close and the connection is
  // dropped.
  if (connFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
    uint8_t buf[4096];
    ssize_t n = ::recv(connFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      closeConnection(false, n == 0 ? "closed" : "error");
      return;
    }
    if (n > 0 && !session_.onBytes(buf, static_cast<size_t>(n))) {
      // Reset unless closeInOrder asks for an orderly FIN.
      closeConnection(!faults_.closeInOrder, "close-after");
      return;
    }
    uint32_t ms;
    bool forever;
    // A restart request is looked at only after received bytes were handled, since a request is
    // what can trigger it.
    if (session_.device().takeRestart(ms, forever)) {
      restart(ms, forever, nowMs);
      return;
    }
  }
  // Runs on timeouts too, so heartbeats and held replies go out without host traffic.
  if (connFd_ >= 0) session_.tick(nowMs);
}

// ---- pseudo-terminal

PtyPort::PtyPort(Device& device, Faults& faults, Trace trace)
    : session_(device, faults, true, trace), trace_(std::move(trace)) {}

PtyPort::~PtyPort() {
  if (masterFd_ >= 0) ::close(masterFd_);
}

std::string PtyPort::open() {
  masterFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (masterFd_ < 0) return std::string("posix_openpt: ") + std::strerror(errno);
  char name[128];
  if (grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0 || ptsname_r(masterFd_, name, sizeof name) != 0)
    return std::string("pseudo-terminal: ") + std::strerror(errno);
  path_ = name;
  // A non-blocking master lets the writer's EAGAIN loop and the zero-time probe work.
  fcntl(masterFd_, F_SETFL, fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
  // Raw from the start, so nothing the device sends is echoed or translated before
  // the host has set up the port.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return std::string("cannot open ") + name + ": " + std::strerror(errno);
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
  }
  ::close(slave);
  return "";
}

void PtyPort::addPollFds(std::vector<pollfd>& fds) {
  // While the terminal side is closed the master reports a hang-up at once, so it
  // is left out of the wait and looked at every 50 ms instead.
  fds.push_back({hostOpen_ ? masterFd_ : -1, POLLIN, 0});
}

// While the host side is closed the master is out of the poll set, so this 50 ms is what brings
// service back to probe it.
int PtyPort::timeoutMs(uint32_t nowMs) const {
  if (!hostOpen_) return 50;
  return session_.msUntilHeartbeat(nowMs);
}

void PtyPort::service(const pollfd* fds, uint32_t nowMs) {
  short ev = fds[0].revents;
  if (!hostOpen_) {
    // Zero-timeout probe of the master, because the main poll was not watching it.
    pollfd probe{masterFd_, POLLIN, 0};
    if (::poll(&probe, 1, 0) < 0) return;
    ev = probe.revents;
  }
  // Hang-up with data still pending is not treated as a close yet: the data is read first.
  bool hangup = (ev & POLLHUP) && !(ev & POLLIN);
  if (hangup) {
    if (hostOpen_) {
      hostOpen_ = false;
      if (session_.attached()) {
        session_.detach();
        trace_("close pty");
      }
    }
    return;
  }
  hostOpen_ = true;
  if (ev & POLLIN) {
    uint8_t buf[4096];
    ssize_t n = ::read(masterFd_, buf, sizeof buf);
    // Reading the master after the terminal side closed fails with EIO, which counts as a hang-up
    // here.
    if (n < 0 && errno == EIO) {  // the terminal side was closed
      hostOpen_ = false;
      if (session_.attached()) {
        session_.detach();
        trace_("close pty");
      }
      return;
    }
    if (n > 0) {
      if (!session_.attached()) {
        // A serial device cannot see a host open the port: it counts one as
        // there once the first bytes arrive.
        session_.attach(nowMs, [this](const std::vector<uint8_t>& bytes) {
          size_t done = 0;
          int spins = 0;
          while (done < bytes.size()) {
            // On EAGAIN or EINTR it retries up to 100 times with 1 ms sleeps, about 100 ms, before
            // the bytes are given up.
            ssize_t w = ::write(masterFd_, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
              done += static_cast<size_t>(w);
              continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR) && ++spins < 100) {
              usleep(1000);
              continue;
            }
            return false;  // nobody reads: the bytes are lost, as on a real line
          }
          return true;
        });
        trace_("open pty");
      }
      // The result is ignored: a framed session never asks for a close.
      session_.onBytes(buf, static_cast<size_t>(n));
      uint32_t ms;
      bool forever;
      // The request is taken only so that it does not stay pending in the device.
      session_.device().takeRestart(ms, forever);  // a serial line stays as it is
    }
  }
  session_.tick(nowMs);
}

}  // namespace sim
