/*
 * Serves a simulated USB bus on a listening SOCK_SEQPACKET Unix socket, where each socket message
 * is one bus message. An accepted connection waits in fresh_ until its first message, which lists
 * the plugged devices, unplugs one, or opens one device's IN or OUT side; only an open turns the
 * connection into that side's fd. Bytes the host writes on the OUT side go to the device's
 * Session. The Session's replies are cut into max-packet 'D' messages, queued in pending and sent
 * on the IN side as the socket accepts them. addPollFds and service work as a pair: service reads
 * revents by the positions addPollFds recorded in polled_.
 */
#include "SimUsb.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SimUpgrade.h"

namespace sim {

namespace {

// Endpoint addresses reported to the host; bit 7 set marks an IN endpoint, as in USB descriptors.
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x02;
constexpr uint8_t kInterruptEndpoint = 0x83;
constexpr uint8_t kIsoEndpoint = 0x84;
// IN messages kept for a host that does not read; older ones beyond are lost.
constexpr size_t kMaxPending = 1024;

// Eight uppercase hex digits, zero-padded: serial 0x1A2B gives "00001A2B". The 'U' and 'O'
// messages carry exactly these eight characters.
std::string serialTextOf(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// Little-endian, low byte first: 0x0140 appends 40 01.
void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Non-blocking and without SIGPIPE on a closed peer, retried only on EINTR; true only when the
// full message length was accepted, so the caller decides whether to keep a message that did not
// go.
bool sendMessage(int fd, const std::vector<uint8_t>& message) {
  ssize_t n;
  do n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(message.size());
}

}  // namespace

UsbBus::UsbDevice::UsbDevice(const Description& description, Faults& faults, Trace trace)
    : device(description),
      session(device, faults, false, trace),
      serialText(serialTextOf(description.identity.serial)) {
  device.setTrace(trace);
}

// Devices listed in unreadable or noVendorInterface still appear in 'L' answers, but find never
// returns them, so they cannot be opened or unplugged.
UsbBus::UsbBus(const std::vector<Description>& devices, Faults& faults, const UsbOptions& options, Trace trace)
    : options_(options), trace_(std::move(trace)) {
  auto listed = [](const std::vector<uint32_t>& serials, uint32_t serial) {
    return std::find(serials.begin(), serials.end(), serial) != serials.end();
  };
  for (const Description& d : devices) {
    devices_.push_back(std::make_unique<UsbDevice>(d, faults, trace_));
    devices_.back()->readable = !listed(options_.unreadable, d.identity.serial);
    devices_.back()->vendorInterface = !listed(options_.noVendorInterface, d.identity.serial);
  }
}

UsbBus::~UsbBus() {
  for (auto& d : devices_) {
    if (d->inFd >= 0) ::close(d->inFd);
    if (d->outFd >= 0) ::close(d->outFd);
  }
  for (int fd : fresh_) ::close(fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
}

std::string UsbBus::open(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL; addr is zeroed, so the copied path is
  // terminated.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return "bus socket path is empty or too long: " + path;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = "cannot make the bus socket " + path + ": " + std::strerror(errno);
    ::close(fd);
    return err;
  }
  if (::listen(fd, 16) != 0) {
    std::string err = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  listenFd_ = fd;
  path_ = path;
  return "";
}

// The listening socket is always the first entry, which service relies on. An IN side asks for
// POLLOUT only while messages wait in pending; otherwise poll would wake at once on every pass.
void UsbBus::addPollFds(std::vector<pollfd>& fds) {
  polled_.clear();
  polled_.push_back({Kind::Listen, listenFd_, nullptr});
  for (int fd : fresh_) polled_.push_back({Kind::Fresh, fd, nullptr});
  for (auto& d : devices_) {
    if (d->inFd >= 0) polled_.push_back({Kind::In, d->inFd, d.get()});
    if (d->outFd >= 0) polled_.push_back({Kind::Out, d->outFd, d.get()});
  }
  for (const Polled& p : polled_) {
    short events = POLLIN;
    if (p.kind == Kind::In && !p.device->pending.empty()) events |= POLLOUT;
    fds.push_back({p.fd, events, 0});
  }
}

// Earliest of each device's next heartbeat and its replug time, or -1 when nothing is due. The
// signed difference survives the 32-bit wrap: replugAt 5 at now 0xFFFFFFFE leaves 7 ms, and an
// overdue replug gives 0.
int UsbBus::timeoutMs(uint32_t nowMs) const {
  int timeout = -1;
  for (const auto& d : devices_) {
    int t = d->session.msUntilHeartbeat(nowMs);
    if (d->replugging) {
      int32_t left = static_cast<int32_t>(d->replugAt - nowMs);
      int r = left < 0 ? 0 : left;
      t = t < 0 ? r : std::min(t, r);
    }
    if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
  }
  return timeout;
}

// Only the first device's session, while received, sent and heartbeatsAnswered below sum over all
// devices.
const Session& UsbBus::session() const { return devices_.front()->session; }

uint64_t UsbBus::received() const {
  uint64_t n = 0;
  for (const auto& d : devices_) n += d->session.received();
  return n;
}

uint64_t UsbBus::sent() const {
  uint64_t n = 0;
  for (const auto& d : devices_) n += d->session.sent();
  return n;
}

uint32_t UsbBus::heartbeatsAnswered() const {
  uint32_t n = 0;
  for (const auto& d : devices_) n += d->session.heartbeatsAnswered();
  return n;
}

// Only a plugged, readable device with the vendor interface matches, so open and unplug treat the
// others as absent.
UsbBus::UsbDevice* UsbBus::find(const std::string& serialText) {
  for (auto& d : devices_)
    if (d->plugged && d->readable && d->vendorInterface && d->serialText == serialText) return d.get();
  return nullptr;
}

// Four bytes per endpoint: address, attributes (the USB transfer types 2 bulk, 3 interrupt, 1
// isochronous) and max packet size little-endian, giving three entries or four with isochronous.
std::vector<uint8_t> UsbBus::endpointList() const {
  std::vector<uint8_t> out;
  auto add = [&](uint8_t address, uint8_t attributes, uint16_t maxPacket) {
    out.push_back(address);
    out.push_back(attributes);
    putU16(out, maxPacket);
  };
  add(kInEndpoint, 2, options_.maxPacket);
  add(kOutEndpoint, 2, options_.maxPacket);
  add(kInterruptEndpoint, 3, 8);
  if (options_.isochronous) add(kIsoEndpoint, 1, options_.maxPacket);
  return out;
}

// Closing a closed side does nothing. Losing the IN side detaches the session and drops
// undelivered messages; losing the OUT side leaves the session attached.
void UsbBus::closeSide(UsbDevice& d, bool in, const char* why) {
  int& fd = in ? d.inFd : d.outFd;
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
  if (in) {
    d.session.detach();
    d.pending.clear();
  }
  trace_("usb-close " + d.serialText + (in ? " in " : " out ") + why);
}

void UsbBus::unplug(const std::string& serialText) {
  UsbDevice* d = find(serialText);
  if (!d) return;
  closeSide(*d, true, "unplugged");
  closeSide(*d, false, "unplugged");
  d->plugged = false;
  trace_("usb-unplug " + serialText);
}

// With forever set, replugging stays false, so the device does not return for the rest of the run.
void UsbBus::restart(UsbDevice& d, uint32_t ms, bool forever, uint32_t nowMs) {
  flush(d);  // the last answer goes out before the device does
  closeSide(d, true, "restart");
  closeSide(d, false, "restart");
  d.plugged = false;
  d.replugging = !forever;
  d.replugAt = nowMs + ms;
  trace_("usb-unplug " + d.serialText);
}

// A new connection's first message: a list, an open or an unplug.
void UsbBus::onFresh(int fd, uint32_t nowMs) {
  uint8_t buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // Nothing to read yet: back into fresh_ so the next poll watches it again, since service removed
  // it before this call.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    fresh_.push_back(fd);
    return;
  }
  // Only a successful open keeps the connection; list and unplug connections are closed after
  // their one message.
  bool keep = false;
  if (n >= 1 && buf[0] == 'L') {
    std::vector<uint8_t> answer{'l'};
    uint16_t count = 0;
    // Counts plugged devices including unreadable ones, matching the entries written below.
    for (auto& d : devices_) count = static_cast<uint16_t>(count + (d->plugged ? 1 : 0));
    putU16(answer, count);
    // Per plugged device: a flags byte (1 readable, 2 vendor interface, 4 not readable), the
    // product number and the length-prefixed serial text.
    for (auto& d : devices_) {
      if (!d->plugged) continue;
      // A device the host may not open: the system still shows its serial
      // number (as the kernel's device records do), the device itself is not read.
      answer.push_back(
          static_cast<uint8_t>((d->readable ? 1 : 0) | (d->vendorInterface ? 2 : 0) | (d->readable ? 0 : 4)));
      // Product 0x00XX: the model code in the low byte, as on real devices.
      putU16(answer, d->device.identity().model);
      const std::string& text = d->serialText;
      answer.push_back(static_cast<uint8_t>(text.size()));
      answer.insert(answer.end(), text.begin(), text.end());
    }
    sendMessage(fd, answer);
  } else if (n == 9 && buf[0] == 'U') {
    unplug(std::string(reinterpret_cast<char*>(buf + 1), 8));
  } else if (n == 10 && buf[0] == 'O' && (buf[9] == 'I' || buf[9] == 'O')) {
    bool in = buf[9] == 'I';
    UsbDevice* d = find(std::string(reinterpret_cast<char*>(buf + 1), 8));
    std::vector<uint8_t> answer{'o'};
    if (!d) {
      answer.push_back(1);
    } else if ((in ? d->inFd : d->outFd) >= 0) {
      answer.push_back(2);
    } else {
      answer.push_back(0);
      std::vector<uint8_t> endpoints = endpointList();
      answer.push_back(static_cast<uint8_t>(endpoints.size() / 4));
      answer.insert(answer.end(), endpoints.begin(), endpoints.end());
      // The connection becomes the side only if the whole answer went out; otherwise it is closed
      // below and the side stays free.
      keep = sendMessage(fd, answer);
      if (keep) {
        (in ? d->inFd : d->outFd) = fd;
        trace_("usb-open " + d->serialText + (in ? " in" : " out"));
        if (in) {
          // The session's output: false once the IN side is gone. A write of 150 bytes at
          // maxPacket 64 becomes 'D' messages of 64, 64 and 22 bytes, preceded by an empty 'D'
          // when emptyPackets is set.
          d->session.attach(nowMs, [this, d](const std::vector<uint8_t>& bytes) {
            if (d->inFd < 0) return false;
            if (options_.emptyPackets) d->pending.push_back({'D'});
            // The device's IN endpoint hands the host one max packet at a time.
            for (size_t at = 0; at < bytes.size(); at += options_.maxPacket) {
              size_t len = std::min<size_t>(options_.maxPacket, bytes.size() - at);
              std::vector<uint8_t> message{'D'};
              message.insert(message.end(), bytes.begin() + at, bytes.begin() + at + len);
              // At kMaxPending the oldest waiting message is dropped to make room.
              if (d->pending.size() >= kMaxPending) d->pending.pop_front();
              d->pending.push_back(std::move(message));
            }
            flush(*d);
            return true;
          });
        }
      }
    }
    // Only the two-byte status answers (1 or 2) go out here; a success answer was already sent
    // above.
    if (answer.size() == 2) sendMessage(fd, answer);
  }
  if (!keep) ::close(fd);
}

// Sends in order until the socket refuses one, which stays at the front; addPollFds then asks for
// POLLOUT, so the rest follows on a later pass.
void UsbBus::flush(UsbDevice& d) {
  while (d.inFd >= 0 && !d.pending.empty()) {
    if (!sendMessage(d.inFd, d.pending.front())) return;
    d.pending.pop_front();
  }
}

// One OUT transfer from the host.
void UsbBus::onOut(UsbDevice& d, uint32_t nowMs) {
  uint8_t buf[4096];
  ssize_t n = ::recv(d.outFd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // End of stream, an error or a message not starting with 'W' closes only the OUT side.
  if (n <= 0 || buf[0] != 'W') {
    closeSide(d, false, n == 0 ? "closed" : "error");
    return;
  }
  size_t count = static_cast<size_t>(n - 1);
  // outLimit caps the bytes the device accepts and the rest are dropped; the host learns the count
  // from the answer. With outLimit 10 and 30 bytes sent, taken is 10 and the answer is 'w' 0A 00
  // 00 00.
  size_t taken = options_.outLimit < 0 ? count : std::min<size_t>(count, static_cast<size_t>(options_.outLimit));
  trace_("usb-out " + std::to_string(count) + " taken " + std::to_string(taken));
  std::vector<uint8_t> answer{'w'};
  for (int shift = 0; shift < 32; shift += 8) answer.push_back(static_cast<uint8_t>(taken >> shift));
  sendMessage(d.outFd, answer);
  // A restart is checked only after the session has handled these bytes, so restart's flush can
  // still deliver the reply they caused before both sides close.
  if (taken > 0) d.session.onBytes(buf + 1, taken);
  uint32_t ms;
  bool forever;
  if (d.device.takeRestart(ms, forever)) restart(d, ms, forever, nowMs);
}

void UsbBus::service(const pollfd* fds, uint32_t nowMs) {
  std::vector<Polled> polled = polled_;
  // Closed sides first, so that a host that closes and opens again finds the
  // side free; new connections last.
  for (size_t i = 0; i < polled.size(); ++i) {
    const Polled& p = polled[i];
    short ev = fds[i].revents;
    if (!ev) continue;
    if (p.kind == Kind::In) {
      // Skipped when this side was closed or replaced since addPollFds, so revents of a stale fd
      // are not applied to it.
      if (p.device->inFd != p.fd) continue;
      if (ev & (POLLHUP | POLLERR | POLLIN)) {
        // The host never sends on its IN side: anything there means it went.
        closeSide(*p.device, true, "closed");
        continue;
      }
      if (ev & POLLOUT) flush(*p.device);
    } else if (p.kind == Kind::Out) {
      if (p.device->outFd == p.fd) onOut(*p.device, nowMs);
    }
  }
  // Each fresh connection leaves fresh_ before onFresh, which puts it back only when it has
  // nothing to read yet.
  for (size_t i = 0; i < polled.size(); ++i) {
    const Polled& p = polled[i];
    if (p.kind != Kind::Fresh || !fds[i].revents) continue;
    for (size_t k = 0; k < fresh_.size(); ++k) {
      if (fresh_[k] == p.fd) {
        fresh_.erase(fresh_.begin() + static_cast<long>(k));
        break;
      }
    }
    onFresh(p.fd, nowMs);
  }
  // Entry 0 is the listening socket; an accepted connection waits in fresh_ for its first message
  // on a later pass.
  if (fds[0].revents & POLLIN) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) fresh_.push_back(fd);
  }
  for (auto& d : devices_) {
    // Signed difference, as in timeoutMs, so the comparison survives the millisecond counter
    // wrapping.
    if (d->replugging && static_cast<int32_t>(nowMs - d->replugAt) >= 0) {
      d->replugging = false;
      d->plugged = true;
      // A loader without an identity of its own comes up with the default one.
      const Upgrade& upgrade = d->device.upgrade();
      // Rebuilt on each return to the bus, so the serial listed and matched by find follows the
      // device's current mode and identity.
      d->serialText = serialTextOf(
          upgrade.inLoader() && upgrade.settings().anonymousLoader ? 0xDEADDEADu : d->device.identity().serial);
      trace_("usb-plug " + d->serialText);
    }
    // Every device's session is ticked on every pass, plugged or not.
    d->session.tick(nowMs);
  }
}

}  // namespace sim
