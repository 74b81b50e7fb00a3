/* The client stream of link sharing: a byte stream whose writes become
 * messages to a sharing server and whose reads hand out the bytes of the
 * server's messages. Three parties use it (the reader, the writer, the client
 * actor that talks to the server); each socket belongs to one of them, which is
 * what the two inner socket pairs are for. The reader is the link's receive
 * thread or a caller waiting for its reply, the writer its send thread or a
 * caller writing its own packet; the link's reading and writing locks let one
 * of each at a time near the sockets. The stream can wait for bytes, so that a
 * caller takes its reply straight from the actor instead of through the
 * receive thread. Also the transport row of client links. */
#include <arpa/inet.h>

#include <atomic>
#include <initializer_list>
#include <new>

#include "aDiscovery.h"
#include "aTime.h"
#include "internal/aActor.h"
#include "internal/aBeacon.h"
#include "internal/aDiscoveryScan.h"
#include "internal/aServer.h"
#include "internal/aStreamInternal.h"
#include "internal/aTransport.h"

namespace {

constexpr int kWaitMs = 1000;
constexpr int kSendAttempts = 100;

struct Client {
  zsock_t* frontend = nullptr; /* actor */
  /* The outgoing and incoming pairs are in-process (aActor_Pair). */
  zsock_t* outgoingIn = nullptr;  /* writer */
  zsock_t* outgoingOut = nullptr; /* actor */
  zsock_t* incomingIn = nullptr;  /* reader */
  zsock_t* incomingOut = nullptr; /* actor */
  zactor_t* actor = nullptr;
  zframe_t* frame = nullptr; /* reader */
  uint32_t position = 0;
  uint32_t size = 0;
  std::atomic<bool> actorEnded{false};
};

/* Sends without waiting, retrying a little while the queue is full. */
void sendRetrying(zsock_t* socket, const void* bytes, size_t size) {
  void* raw = zsock_resolve(socket);
  for (int i = 0; i < kSendAttempts; ++i) {
    if (zmq_send(raw, bytes, size, ZMQ_DONTWAIT) >= 0) return;
    aTime_MSSleep(1);
  }
}

void clientActor(zsock_t* pipe, void* args) {
  Client* c = static_cast<Client*>(args);
  zpoller_t* poller = aActor_NewPoller(pipe, {c->frontend, c->outgoingOut});
  zsock_signal(pipe, 0);
  if (!poller) {
    aActor_Ended(c->actorEnded);
    return;
  }
  for (;;) {
    void* which = zpoller_wait(poller, kWaitMs);
    aActor_ForwardInterrupt();
    if (which == pipe) break;
    if (which == c->frontend || which == c->outgoingOut) {
      zframe_t* frame = zframe_recv(which);
      if (!frame) continue;
      if (which == c->frontend)
        sendRetrying(c->incomingOut, zframe_data(frame), zframe_size(frame));
      else
        zmq_send(zsock_resolve(c->frontend), zframe_data(frame), zframe_size(frame), ZMQ_DONTWAIT);
      zframe_destroy(&frame);
    } else if (aActor_PollerFailed(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
  aActor_Ended(c->actorEnded);
}

void freeClient(Client* c) {
  // An actor that would not end still uses the sockets and the record: they stay.
  if (!aActor_Stop(&c->actor, c->actorEnded)) return;
  zsock_destroy(&c->frontend);
  zsock_destroy(&c->incomingIn);
  zsock_destroy(&c->outgoingIn);
  zsock_destroy(&c->incomingOut);
  zsock_destroy(&c->outgoingOut);
  zframe_destroy(&c->frame);
  delete c;
}

bool awaitMessage(Client* c, uint32_t milliseconds) {
  zmq_pollitem_t item = {zsock_resolve(c->incomingIn), 0, ZMQ_POLLIN, 0};
  const long timeout = milliseconds > INT32_MAX ? INT32_MAX : static_cast<long>(milliseconds);
  return zmq_poll(&item, 1, timeout) > 0 && (item.revents & ZMQ_POLLIN);
}

aErr readByte(uint8_t* byte, void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (!c || !byte) return aErrParam;
  if (!c->frame) {
    if (!awaitMessage(c, kWaitMs)) return aErrNotReady;
    c->frame = zframe_recv(c->incomingIn);
    if (!c->frame) return aErrIO;
    c->position = 0;
    c->size = static_cast<uint32_t>(zframe_size(c->frame));
  }
  if (c->position >= c->size) {
    zframe_destroy(&c->frame);
    return aErrIndexRange;
  }
  *byte = zframe_data(c->frame)[c->position++];
  if (c->position >= c->size) zframe_destroy(&c->frame);
  return aErrNone;
}

aErr waitBytes(uint32_t milliseconds, void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (!c) return aErrParam;
  return c->frame || awaitMessage(c, milliseconds) ? aErrNone : aErrNotReady;
}

/* Single bytes would each become a message of their own: the server reads a
 * message as a whole packet. */
aErr writeByte(const uint8_t*, void*) { return aErrUnimplemented; }

aErr writeRun(const uint8_t* bytes, uint32_t count, void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (c && bytes) sendRetrying(c->outgoingIn, bytes, count);
  return aErrNone;
}

aErr release(void* ref) {
  Client* c = static_cast<Client*>(ref);
  if (!c) return aErrIO;
  freeClient(c);
  return aErrNone;
}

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
    "sharing client",
    {AETHER, AETHER_USB, AETHER_TCPIP, AETHER_SERIAL},
    4,
    openClient,
    openClient,
    clientKeys,
    aDiscovery_ScanBeacon,
    false,
    false,
};

aLIB_BEGIN

aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  aCzmq_Prepare();
  Client* c = new (std::nothrow) Client;
  if (!c) return aErrMemory;
  c->frontend = zsock_new(ZMQ_DEALER);
  c->outgoingIn = zsock_new(ZMQ_DEALER);
  c->outgoingOut = zsock_new(ZMQ_DEALER);
  c->incomingIn = zsock_new(ZMQ_DEALER);
  c->incomingOut = zsock_new(ZMQ_DEALER);
  if (!c->frontend || !c->outgoingIn || !c->outgoingOut || !c->incomingIn || !c->incomingOut) {
    freeClient(c);
    return aErrMemory;
  }
  // A server announcing a frame larger than any legal message is cut off
  // before anything is allocated for it.
  for (zsock_t* s : {c->frontend, c->outgoingIn, c->outgoingOut, c->incomingIn, c->incomingOut}) {
    zsock_set_linger(s, 0);
    zsock_set_maxmsgsize(s, aSERVER_MAX_MESSAGE);
  }

  char host[32] = {};
  if (!aActor_Pair(c->outgoingIn, c->outgoingOut, "out") || !aActor_Pair(c->incomingIn, c->incomingOut, "in") ||
      port == 0 || port > 65535 || aDiscovery_ConvertIPv4Interface(address, host, sizeof host) == 0 ||
      zsock_connect(c->frontend, "tcp://%s:%u", host, unsigned(port)) != 0) {
    freeClient(c);
    return aErrConnection;
  }
  c->actor = zactor_new(clientActor, c);
  if (!c->actor) {
    freeClient(c);
    return aErrMemory;
  }
  aStream* made = aStream_Create(readByte, writeByte, writeRun, release, c);
  if (!made) {
    freeClient(c);
    return aErrResource;
  }
  aStream_SetWaitProc(made, waitBytes);
  *stream = made;
  return aErrNone;
}

aLIB_END
