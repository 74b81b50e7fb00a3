/* The client stream of link sharing: a byte stream whose writes become
 * messages to a sharing server and whose reads hand out the bytes of the
 * server's messages. The reader (the link's receive thread or a caller waiting
 * for its reply) and the writer (its send thread or a caller writing its own
 * packet) use the one socket to the server themselves, one at a time under the
 * client's lock: a thread between them and the socket would cost a wake-up
 * each way, most of a round trip. The link's reading and writing locks let one
 * of each at a time near the stream. Waiting happens outside the lock, on the
 * socket's descriptor. Also the transport row of client links. */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "aDiscovery.h"
#include "aTime.h"
#include "internal/aActor.h"
#include "internal/aBeacon.h"
#include "internal/aDiscoveryScan.h"
#include "internal/aServer.h"
#include "internal/aSharingTiming.h"
#include "internal/aStreamInternal.h"
#include "internal/aTransport.h"

namespace {

constexpr uint32_t kWaitMs = 1000;
constexpr int kSendAttempts = 100;

struct Client {
  std::mutex lock;             /* one thread at a time on frontend */
  zsock_t* frontend = nullptr; /* DEALER connected to the server, under lock */
  int frontendFd = -1;         /* its descriptor: readable when it may have news */
  /* ZeroMQ's descriptor tells only of news it has not yet taken in, and any
   * call on the socket takes news in: so after every call, a message that is
   * there is shown here (and cleared when none is), for a reader waiting on
   * the descriptors. */
  int pending = -1;
  bool pendingShown = false; /* under lock: whether pending is readable */
  uint32_t lastSent = 0;     /* under lock: ms tick of the last message to the server */
  zmq_msg_t message;         /* reader: the server message being read */
  bool holding = false;      /* whether message holds one */
  uint32_t position = 0;
  uint32_t size = 0;
};

/* After a call on the frontend (lock held): answers whether a message waits,
 * and keeps `pending` saying so. */
bool settle(Client* c) {
  const bool in = (zsock_events(c->frontend) & ZMQ_POLLIN) != 0;
  if (in != c->pendingShown) {
    uint64_t count = 1;
    if (in)
      (void)!::write(c->pending, &count, sizeof count);
    else
      (void)!::read(c->pending, &count, sizeof count);
    c->pendingShown = in;
  }
  return in;
}

void freeClient(Client* c) {
  zsock_destroy(&c->frontend);
  if (c->pending >= 0) ::close(c->pending);
  if (c->holding) zmq_msg_close(&c->message);
  delete c;
}

/* Waits until a message is there to be received (true) or the time is up. */
bool awaitMessage(Client* c, uint32_t milliseconds) {
  /* A client says this often that it is there (an empty message, which the
   * server reads as nothing else): a server forgets the streams of a client
   * that went without disabling them once it stops saying so. */
  const uint32_t keepAliveMs = aSharingTiming_Get().keepAliveMs;
  const uint32_t start = aTime_GetMSTicks();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(c->lock);
      if (aTime_GetMSTicks() - c->lastSent >= keepAliveMs &&
          zmq_send(zsock_resolve(c->frontend), nullptr, 0, ZMQ_DONTWAIT) >= 0)
        c->lastSent = aTime_GetMSTicks();
      if (settle(c)) return true;
    }
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= milliseconds) return false;
    const uint32_t left = std::min(milliseconds - elapsed, keepAliveMs);
    pollfd fds[2] = {{c->frontendFd, POLLIN, 0}, {c->pending, POLLIN, 0}};
    const int n = ::poll(fds, 2, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    aActor_ForwardInterrupt();
    if (n < 0 && errno != EINTR) return false;
  }
}

aErr readByte(uint8_t* byte, void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (!c || !byte) return aErrParam;
  if (!c->holding) {
    if (!awaitMessage(c, kWaitMs)) return aErrNotReady;
    zmq_msg_init(&c->message);
    {
      std::lock_guard<std::mutex> g(c->lock);
      c->holding = zmq_msg_recv(&c->message, zsock_resolve(c->frontend), ZMQ_DONTWAIT) >= 0;
      settle(c);
    }
    if (!c->holding) {
      zmq_msg_close(&c->message);
      return aErrIO;
    }
    c->position = 0;
    c->size = static_cast<uint32_t>(zmq_msg_size(&c->message));
  }
  const bool empty = c->position >= c->size;
  if (!empty) *byte = static_cast<const uint8_t*>(zmq_msg_data(&c->message))[c->position++];
  if (c->position >= c->size) {
    zmq_msg_close(&c->message);
    c->holding = false;
  }
  return empty ? aErrIndexRange : aErrNone;
}

aErr waitBytes(uint32_t milliseconds, void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (!c) return aErrParam;
  return c->holding || awaitMessage(c, milliseconds) ? aErrNone : aErrNotReady;
}

/* Single bytes would each become a message of their own: the server reads a
 * message as a whole packet. */
aErr writeByte(const uint8_t*, void*) { return aErrUnimplemented; }

/* Sends without waiting, retrying a little while the queue to the server is
 * full; a message that still does not go is lost (its reply never comes). */
aErr writeRun(const uint8_t* bytes, uint32_t count, void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (!c || !bytes) return aErrNone;
  for (int i = 0; i < kSendAttempts; ++i) {
    bool sent;
    {
      std::lock_guard<std::mutex> g(c->lock);
      sent = zmq_send(zsock_resolve(c->frontend), bytes, count, ZMQ_DONTWAIT) >= 0;
      if (sent) c->lastSent = aTime_GetMSTicks();
      settle(c);
    }
    if (sent) break;
    aTime_MSSleep(1);
  }
  return aErrNone;
}

aErr release(void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (!c) return aErrIO;
  freeClient(c);
  return aErrNone;
}

/* Reads hand out the server's messages; the client can wait for one. */
const aStreamOps kClientOps = {
    .read = readByte,
    .put = writeByte,
    .write = writeRun,
    .destroy = release,
    .waitForBytes = waitBytes,
    .watch = nullptr,
    .cancel = nullptr,
};

/* ---- the transport row */

aErr openClient(const linkSpec* spec, aStream** stream) {
  return aStream_CreateClient(spec->ip_address, spec->ip_port, stream);
}

/* A client link names no device: its third key numbers the client (the spec's
 * serial field carries that number), so every new client is a new entry. */
void clientKeys(const linkSpec* spec, int32_t idents[3]) {
  idents[0] = static_cast<int32_t>(spec->ip_address);
  idents[1] = static_cast<int32_t>(spec->ip_port);
  idents[2] = static_cast<int32_t>(spec->serial_num);
}

}  // namespace

const aTransport aTransport_SharingClient = {
    .name = "sharing client",
    .types = {AETHER, AETHER_USB, AETHER_TCPIP, AETHER_SERIAL},
    .typeCount = 4,
    .open = openClient,
    .reopen = openClient,
    .keys = clientKeys,
    .scan = aDiscovery_ScanBeacon,
    .start = kStartAtOnce,
    .sharing = kNeverShare,
};

aLIB_BEGIN

aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  aCzmq_Prepare();
  Client* c = new (std::nothrow) Client;
  if (!c) return aErrMemory;
  c->frontend = zsock_new(ZMQ_DEALER);
  c->pending = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!c->frontend || c->pending < 0) {
    freeClient(c);
    return aErrMemory;
  }
  // A server announcing a frame larger than any legal message is cut off
  // before anything is allocated for it.
  zsock_set_linger(c->frontend, 0);
  zsock_set_maxmsgsize(c->frontend, aSERVER_MAX_MESSAGE);
  c->frontendFd = zsock_fd(c->frontend);
  c->lastSent = aTime_GetMSTicks();

  char host[32] = {};
  if (port == 0 || port > 65535 || aDiscovery_ConvertIPv4Interface(address, host, sizeof host) == 0 ||
      zsock_connect(c->frontend, "tcp://%s:%u", host, unsigned(port)) != 0) {
    freeClient(c);
    return aErrConnection;
  }
  aStream* made = aStream_Open(&kClientOps, c);
  if (!made) {
    freeClient(c);
    return aErrResource;
  }
  *stream = made;
  return aErrNone;
}

aLIB_END
