// The simulated HID device: corelatch-sim --sdp serves the boot ROM's HID side
// on a Unix-domain socket (protocol in SDPHid.h).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "recovery/SDPHid.h"

namespace sdp {

namespace {

// Bound on the wait for the answer to an open.
constexpr int kOpenWaitMs = 2000;
// A data report with its ID and the message kind byte, with room to spare.
constexpr size_t kMaxMessage = 2048;

struct SimHid {
  int fd = -1;
};

bool sendMessage(int fd, const uint8_t* bytes, size_t count) {
  for (;;) {
    ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == count;
    if (errno != EINTR) return false;
  }
}

// One message within timeoutMs: its size, 0 when none came in time, -1 when the
// connection is closed or failed.
ssize_t receiveMessage(int fd, uint8_t* buffer, size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  ssize_t n;
  do n = recv(fd, buffer, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n <= 0 ? -1 : n;
}

bool simInit() { return true; }

void simExit() {}

void simClose(void* handle) {
  SimHid* h = static_cast<SimHid*>(handle);
  if (!h) return;
  if (h->fd >= 0) close(h->fd);
  delete h;
}

void* simOpen(uint16_t vendorId, uint16_t productId) {
  const char* path = std::getenv("CORELATCH_HID_BUS");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!path || !*path || std::strlen(path) >= sizeof addr.sun_path) return nullptr;
  std::strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const uint8_t ask[5] = {'O', static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8),
                          static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8)};
  uint8_t answer[16];
  ssize_t n = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && sendMessage(fd, ask, sizeof ask))
    n = receiveMessage(fd, answer, sizeof answer, kOpenWaitMs);
  SimHid* h = n >= 2 && answer[0] == 'o' && answer[1] == 0 ? new (std::nothrow) SimHid : nullptr;
  if (!h) {
    close(fd);
    return nullptr;
  }
  h->fd = fd;
  return h;
}

int simWrite(void* handle, const uint8_t* bytes, size_t count) {
  SimHid* h = static_cast<SimHid*>(handle);
  if (!h || !bytes || count == 0 || count >= kMaxMessage) return -1;
  uint8_t message[kMaxMessage];
  message[0] = 'W';
  std::memcpy(message + 1, bytes, count);
  return sendMessage(h->fd, message, count + 1) ? static_cast<int>(count) : -1;
}

int simRead(void* handle, uint8_t* buffer, size_t size, int timeoutMs) {
  SimHid* h = static_cast<SimHid*>(handle);
  if (!h || !buffer) return -1;
  uint8_t message[kMaxMessage];
  ssize_t n = receiveMessage(h->fd, message, sizeof message, timeoutMs);
  if (n <= 0) return static_cast<int>(n);
  if (message[0] != 'R') return -1;
  size_t take = static_cast<size_t>(n - 1);
  if (take > size) take = size;
  std::memcpy(buffer, message + 1, take);
  return static_cast<int>(take);
}

const HidOps kSimOps = {"simulated HID", simInit, simOpen, simWrite, simRead, simClose, simExit};

}  // namespace

const HidOps* simHidOps() { return &kSimOps; }

}  // namespace sdp
