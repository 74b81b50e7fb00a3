/*
 * Serves the boot ROM's HID side on a listening SOCK_SEQPACKET socket, one message per packet. A
 * connection must first send 'O' with a little-endian vendor and product ID; only the configured
 * pair is marked opened, and any other pair is answered and dropped. After that each 'W' message
 * carries an output report whose data goes to the receive callback, afterEach runs, and each
 * returned SdpReply goes back as 'R' input reports. The poll loop calls addPollFds and then
 * service with the same array.
 */
#include "SimHid.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr size_t kMaxMessage = 2048;
// Input reports as the ROM sends them, ID included: 3 the mode word, 4 the
// status word padded to 64 bytes.
constexpr size_t kModeReportSize = 5;
// Both sizes count the report ID byte, so the mode report carries four payload bytes and the
// status report 64.
constexpr size_t kStatusReportSize = 65;

void putLittle(uint8_t* at, uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(v >> (8 * k));
}

std::string hex4(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

}  // namespace

HidServer::HidServer(uint16_t vendorId, uint16_t productId, Receive receive, std::function<void()> afterEach,
                     Trace trace)
    : vendorId_(vendorId),
      productId_(productId),
      receive_(std::move(receive)),
      afterEach_(std::move(afterEach)),
      trace_(std::move(trace)) {}

HidServer::~HidServer() {
  for (const Connection& c : connections_) ::close(c.fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
}

std::string HidServer::open(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return "bad HID socket path: " + path;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::string err = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return err;
  }
  listenFd_ = fd;
  path_ = path;
  return "";
}

void HidServer::addPollFds(std::vector<pollfd>& fds) {
  // Index 0 is always the listener and index 1 + i is connection i; service reads revents by this
  // layout.
  fds.push_back({listenFd_, POLLIN, 0});
  for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
}

void HidServer::service(const pollfd* fds) {
  // Connections first: the entries follow the order addPollFds gave them.
  std::vector<Connection> kept;
  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    bool keep = true;
    // Hangup and error are reported by poll without being requested; recv then returns 0 or fails,
    // and the connection is dropped.
    if (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t message[kMaxMessage];
      ssize_t n = ::recv(c.fd, message, sizeof message, MSG_DONTWAIT);
      if (n > 0)
        keep = onMessage(c, message, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        keep = false;
    }
    if (keep) {
      kept.push_back(c);
    } else {
      if (c.opened) trace_("hid-close");
      ::close(c.fd);
    }
  }
  connections_.swap(kept);
  // Accepting only after the sweep keeps fds aligned with the connections it was built from; the
  // new connection is polled from the next round.
  if (fds[0].revents & POLLIN) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) connections_.push_back({fd, false});
  }
}

bool HidServer::onMessage(Connection& c, const uint8_t* message, size_t size) {
  if (!c.opened) {
    // An unopened connection may only send the 5-byte open message; anything else closes it
    // without an answer.
    if (message[0] != 'O' || size < 5) return false;
    const uint16_t vendor = static_cast<uint16_t>(message[1] | message[2] << 8);
    const uint16_t product = static_cast<uint16_t>(message[3] | message[4] << 8);
    const bool ours = vendor == vendorId_ && product == productId_;
    // Answer byte 0 accepts and 1 refuses; a refused connection is closed once the answer has gone
    // out.
    const uint8_t answer[2] = {'o', static_cast<uint8_t>(ours ? 0 : 1)};
    ::send(c.fd, answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
    trace_("hid-open " + hex4(vendor) + ":" + hex4(product) + (ours ? "" : " refused"));
    c.opened = ours;
    return ours;
  }
  if (message[0] != 'W' || size < 2) return false;
  const uint8_t id = message[1];
  // length counts the report ID and its data, so length - 1 is the data alone; e.g. 'W', ID 1 and
  // 20 bytes give size 22, length 21, and take is capped to 16.
  const size_t length = size - 1;
  trace_("hid-out " + std::to_string(id) + " " + std::to_string(length));
  // Report 1 carries one 16-byte command, report 2 data bytes; the ROM takes
  // no other output report.
  size_t take = 0;
  if (id == 1)
    take = length - 1 < 16 ? length - 1 : 16;
  else if (id == 2)
    take = length - 1;
  // Unknown IDs and empty reports make no receive call, but afterEach still runs and the
  // connection stays open.
  const std::vector<SdpReply> replies = take ? receive_(message + 2, take) : std::vector<SdpReply>{};
  afterEach_();
  sendReplies(c, replies);
  return true;
}

void HidServer::sendReplies(Connection& c, const std::vector<SdpReply>& replies) {
  for (const SdpReply& r : replies) {
    uint8_t mode[1 + kModeReportSize] = {'R', 3};
    putLittle(mode + 2, r.mode);
    ::send(c.fd, mode, sizeof mode, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r.hasStatus) {
      uint8_t status[1 + kStatusReportSize] = {'R', 4};
      putLittle(status + 2, r.status);
      ::send(c.fd, status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Memory read back travels in report 4 as well, 64 bytes at a time.
    for (size_t at = 0; at < r.data.size(); at += kStatusReportSize - 1) {
      uint8_t report[1 + kStatusReportSize] = {'R', 4};
      // Example: 100 data bytes go out as two 64-byte reports, the second holding 36 bytes and
      // zero padding.
      const size_t n = std::min(r.data.size() - at, kStatusReportSize - 1);
      std::memcpy(report + 2, r.data.data() + at, n);
      ::send(c.fd, report, sizeof report, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
}

}  // namespace sim
