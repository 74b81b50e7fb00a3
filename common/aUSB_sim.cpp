/* The simulated USB bus: the device simulator serves its devices on a Unix-domain
 * socket (protocol in aUSB.h). An opened device holds two connections, one for
 * its IN side and one for its OUT side, so that the link's receive thread and
 * send thread never share one. */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "aSeqPacket.h"
#include "internal/aUSB.h"

namespace {

/* Bound on every wait for an answer of the bus to a request. */
constexpr int kAnswerWaitMs = 2000;
constexpr size_t kMaxMessage = 4096;

struct SimHandle {
  int inFd = -1;
  int outFd = -1;
  int cancelFd = -1; /* readable while a cancel of the IN side is pending */
};

int connectBus() { return aSeqPacket_Connect(getenv("CORELATCH_USB_BUS")); }

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

aErr simList(aUSBDeviceInfo* devices, uint32_t max, uint32_t* count) {
  if (!count) return aErrParam;
  *count = 0;
  int fd = connectBus();
  if (fd < 0) return errno == EACCES || errno == EPERM ? aErrPermission : aErrIO;
  const uint8_t ask = 'L';
  uint8_t answer[kMaxMessage];
  ssize_t n = aSeqPacket_Send(fd, &ask, 1) ? aSeqPacket_Receive(fd, answer, sizeof answer, kAnswerWaitMs) : -1;
  close(fd);
  if (n < 3 || answer[0] != 'l') return aErrIO;
  uint32_t found = u16(answer + 1);
  size_t at = 3;
  for (uint32_t i = 0; i < found; ++i) {
    // flags, product id, text length, text
    if (at + 4 > static_cast<size_t>(n)) return aErrIO;
    size_t length = answer[at + 3];
    if (at + 4 + length > static_cast<size_t>(n)) return aErrIO;
    if (devices && i < max) {
      aUSBDeviceInfo& d = devices[i];
      d.readable = (answer[at] & 1) != 0;
      d.vendorInterface = (answer[at] & 2) != 0;
      d.denied = (answer[at] & 4) != 0;
      d.productId = u16(answer + at + 1);
      size_t kept = length < sizeof d.serialText - 1 ? length : sizeof d.serialText - 1;
      memcpy(d.serialText, answer + at + 4, kept);
      d.serialText[kept] = 0;
    }
    at += 4 + length;
  }
  *count = found;
  return aErrNone;
}

/* Attaches a new connection to one side of the device. */
aErr attach(const char* serialText, uint8_t role, int* fdOut, aUSBEndpoint* endpoints, uint32_t* count) {
  int fd = connectBus();
  if (fd < 0) return aErrNotFound;
  uint8_t ask[10] = {'O'};
  memcpy(ask + 1, serialText, 8);
  ask[9] = role;
  uint8_t answer[kMaxMessage];
  ssize_t n = aSeqPacket_Send(fd, ask, sizeof ask) ? aSeqPacket_Receive(fd, answer, sizeof answer, kAnswerWaitMs) : -1;
  aErr err = aErrNone;
  if (n < 2 || answer[0] != 'o')
    err = aErrNotFound;
  else if (answer[1] == 2)
    err = aErrBusy;
  else if (answer[1] != 0 || n < 3)
    err = aErrNotFound;
  if (err != aErrNone) {
    close(fd);
    return err;
  }
  uint32_t listed = answer[2];
  if (3 + static_cast<size_t>(listed) * 4 > static_cast<size_t>(n)) {
    close(fd);
    return aErrInitialization;
  }
  if (endpoints && count) {
    *count = 0;
    for (uint32_t i = 0; i < listed && i < aUSB_MAX_ENDPOINTS; ++i) {
      const uint8_t* rec = answer + 3 + i * 4;
      endpoints[i] = aUSBEndpoint{rec[0], rec[1], u16(rec + 2)};
      *count = i + 1;
    }
  }
  *fdOut = fd;
  return aErrNone;
}

void simClose(void* handle) {
  SimHandle* h = static_cast<SimHandle*>(handle);
  if (!h) return;
  if (h->inFd >= 0) close(h->inFd);
  if (h->outFd >= 0) close(h->outFd);
  if (h->cancelFd >= 0) close(h->cancelFd);
  delete h;
}

aErr simOpen(const char* serialText, void** handle, aUSBEndpoint* endpoints, uint32_t* count) {
  if (!serialText || strlen(serialText) != 8 || !handle || !endpoints || !count) return aErrParam;
  *handle = nullptr;
  *count = 0;
  SimHandle* h = new (std::nothrow) SimHandle;
  if (!h) return aErrMemory;
  h->cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (h->cancelFd < 0) {
    simClose(h);
    return aErrResource;
  }
  aErr err = attach(serialText, 'I', &h->inFd, endpoints, count);
  if (err == aErrNone) err = attach(serialText, 'O', &h->outFd, nullptr, nullptr);
  if (err != aErrNone) {
    simClose(h);
    return err;
  }
  *handle = h;
  return aErrNone;
}

aErr simBulkIn(void* handle, uint8_t, uint8_t* buffer, uint32_t size, uint32_t* received, uint32_t timeoutMs) {
  SimHandle* h = static_cast<SimHandle*>(handle);
  if (!h || !buffer || !received) return aErrParam;
  *received = 0;
  uint8_t message[kMaxMessage];
  int wait = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
  pollfd p[2] = {{h->inFd, POLLIN, 0}, {h->cancelFd, POLLIN, 0}};
  int r;
  do r = poll(p, 2, wait);
  while (r < 0 && errno == EINTR);
  if (r < 0) return aErrIO;
  if (p[1].revents & POLLIN) {
    uint64_t cancels;
    (void)!read(h->cancelFd, &cancels, sizeof cancels);
    return aErrCancel;
  }
  if (r == 0) return aErrNotReady;
  ssize_t n = aSeqPacket_Receive(h->inFd, message, sizeof message, 0);
  if (n == 0) return aErrNotReady;
  if (n < 0 || message[0] != 'D') return aErrIO;
  uint32_t bytes = static_cast<uint32_t>(n - 1);
  // A device that sends more than the transfer asked for overflows it.
  if (bytes > size) return aErrIO;
  memcpy(buffer, message + 1, bytes);
  *received = bytes;
  return aErrNone;
}

aErr simBulkOut(void* handle, uint8_t, const uint8_t* bytes, uint32_t count, uint32_t* sent, uint32_t timeoutMs) {
  SimHandle* h = static_cast<SimHandle*>(handle);
  if (!h || (!bytes && count) || !sent || count >= kMaxMessage) return aErrParam;
  *sent = 0;
  uint8_t message[kMaxMessage];
  message[0] = 'W';
  if (count) memcpy(message + 1, bytes, count);
  if (!aSeqPacket_Send(h->outFd, message, count + 1)) return aErrIO;
  int wait = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
  uint8_t answer[8];
  ssize_t n = aSeqPacket_Receive(h->outFd, answer, sizeof answer, wait);
  if (n == 0) {
    // The answer that comes late must not be taken for the next transfer's: the
    // side cannot be used any more.
    shutdown(h->outFd, SHUT_RDWR);
    return aErrNotReady;
  }
  if (n < 5 || answer[0] != 'w') return aErrIO;
  uint32_t accepted = static_cast<uint32_t>(answer[1]) | (static_cast<uint32_t>(answer[2]) << 8) |
                      (static_cast<uint32_t>(answer[3]) << 16) | (static_cast<uint32_t>(answer[4]) << 24);
  *sent = accepted < count ? accepted : count;
  return aErrNone;
}

void simCancelIn(void* handle) {
  SimHandle* h = static_cast<SimHandle*>(handle);
  if (!h) return;
  const uint64_t one = 1;
  // A full counter is still readable: the cancel is not lost when this fails.
  (void)!write(h->cancelFd, &one, sizeof one);
}

aErr simClearEndpoint(void* handle, uint8_t endpoint) {
  SimHandle* h = static_cast<SimHandle*>(handle);
  if (!h) return aErrParam;
  if (!(endpoint & aUSB_ENDPOINT_IN)) return aErrNone;
  // What the device queued before is dropped.
  uint8_t message[kMaxMessage];
  while (aSeqPacket_Receive(h->inFd, message, sizeof message, 0) > 0) {
  }
  return aErrNone;
}

const aUSBOps kSimOps = {"simulated bus", simList,     simOpen,          simBulkIn,
                         simBulkOut,      simCancelIn, simClearEndpoint, simClose};

}  // namespace

aLIB_BEGIN

const aUSBOps* aUSB_SimOps(void) { return &kSimOps; }

const aUSBOps* aUSB_Ops(void) {
  const char* bus = getenv("CORELATCH_USB_BUS");
  return bus && *bus ? aUSB_SimOps() : aUSB_LibusbOps();
}

aLIB_END
