// The simulated HID device: corelatch-sim --sdp serves the boot ROM's HID side
// on a Unix-domain socket (protocol in SDPHid.h).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "aSeqPacket.h"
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

bool simInit() { return true; }

void simExit() {}

void simClose(void* handle) {
  SimHid* h = static_cast<SimHid*>(handle);
  if (!h) return;
  if (h->fd >= 0) close(h->fd);
  delete h;
}

void* simOpen(uint16_t vendorId, uint16_t productId) {
  int fd = aSeqPacket_Connect(std::getenv("CORELATCH_HID_BUS"));
  if (fd < 0) return nullptr;
  const uint8_t ask[5] = {'O', static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8),
                          static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8)};
  uint8_t answer[16];
  ssize_t n = -1;
  if (aSeqPacket_Send(fd, ask, sizeof ask)) n = aSeqPacket_Receive(fd, answer, sizeof answer, kOpenWaitMs);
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
  return aSeqPacket_Send(h->fd, message, count + 1) ? static_cast<int>(count) : -1;
}

int simRead(void* handle, uint8_t* buffer, size_t size, int timeoutMs) {
  SimHid* h = static_cast<SimHid*>(handle);
  if (!h || !buffer) return -1;
  uint8_t message[kMaxMessage];
  ssize_t n = aSeqPacket_Receive(h->fd, message, sizeof message, timeoutMs);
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
