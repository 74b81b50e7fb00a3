/* The sharing server's broker actor: takes client requests from the front end,
 * hands them to the sync task one by one while remembering who asked, routes
 * the replies back, copies stream batches to subscribers, pools UEI-bytes runs
 * so that other clients' packets cannot fall between them, and answers
 * discovery probes. Every socket it touches is its own. */
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include "aDiscovery.h"
#include "aTime.h"
#include "internal/aServerRecord.h"

namespace {

constexpr int kWaitMs = 1000;
constexpr uint32_t kAnnounceMs = 2001;
constexpr int kAnnounceIntervalMs = 100;
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnable = 0x81; /* set request, option 1 */

/* Sends without waiting: a client that is gone or slow loses the message. */
void sendTo(zsock_t* socket, const std::string& identity, const uint8_t* bytes, size_t size) {
  void* raw = zsock_resolve(socket);
  if (zmq_send(raw, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return;
  zmq_send(raw, bytes, size, ZMQ_DONTWAIT);
}

void toSync(aServer* s, const uint8_t* bytes, size_t size) {
  zmq_send(zsock_resolve(s->syncB), bytes, size, ZMQ_DONTWAIT);
}

/* Answers true when the pooling took the packet. */
bool poolBytes(aServer* s, const std::string& identity, const uint8_t* wire, size_t size) {
  const uint8_t* data = wire + 2;
  const uint8_t dataSize = wire[1];
  if (!aServer_IsUEIPayload(data, dataSize)) return false;

  // Runs a client never finished age with every UEI packet.
  for (auto it = s->pending.begin(); it != s->pending.end();) {
    if (it->life-- <= 0)
      it = s->pending.erase(it);
    else
      ++it;
  }
  const bool full = aServer_IsFull(dataSize);
  const bool more = aServer_Continues(data, dataSize);
  const uint8_t sequence = aServer_Sequence(data, dataSize);
  auto entry = std::find_if(s->pending.begin(), s->pending.end(),
                            [&](const aServerPending& p) { return p.identity == identity; });
  if (entry != s->pending.end()) {
    if (sequence != ((entry->count + 1) & 0x7F)) return true;  // out of order: dropped
    entry->packets.emplace_back(wire, wire + size);
    if (full && more) {
      entry->count = sequence;
      return true;
    }
    // The last packet: the run goes to the device in one piece.
    s->ids.push_back({identity, false});
    for (const auto& p : entry->packets) toSync(s, p.data(), p.size());
    s->pending.erase(entry);
    return true;
  }
  if (dataSize == aPACKET_MAXDATA && more && sequence == 0) {
    aServerPending started;
    started.identity = identity;
    started.packets.emplace_back(wire, wire + size);
    s->pending.push_back(std::move(started));
    return true;
  }
  return false;
}

void clientMessage(aServer* s) {
  zmsg_t* msg = zmsg_recv(s->frontend);
  if (!msg) return;
  zframe_t* id = zmsg_first(msg);
  zframe_t* content = zmsg_next(msg);
  if (!id || !content || zmsg_size(msg) != 2 || !aServer_IsPacket(zframe_data(content), zframe_size(content))) {
    zmsg_destroy(&msg);
    return;
  }
  const std::string identity(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id));
  const uint8_t* wire = zframe_data(content);
  const size_t size = zframe_size(content);

  if (wire[1] == 7 && wire[2] == kStreamCommand && wire[3] == kStreamEnable &&
      std::find(s->subscribers.begin(), s->subscribers.end(), identity) == s->subscribers.end())
    s->subscribers.push_back(identity);

  if (!poolBytes(s, identity, wire, size)) {
    // Only the owner's link may route the device's packets; a client's route
    // packet would take the device away from everyone else.
    if (wire[0] != cmdFORCEROUTE) {
      s->ids.push_back({identity, false});
      toSync(s, wire, size);
    }
  }
  zmsg_destroy(&msg);
}

/* One frame of the sync task's message; the frames after the first are always
 * replies (a reply of one data byte is 3 bytes long, like a command). */
void syncFrame(aServer* s, zframe_t* frame, bool first) {
  if (s->ids.empty()) return;
  aServerWaiting waiting = std::move(s->ids.front());
  s->ids.pop_front();
  const uint8_t* bytes = zframe_data(frame);
  if (first && zframe_size(frame) == 3) {
    if (bytes[0] == SERVER_CMD_INCOMING_PACKETS) {
      const int count = (bytes[1] << 8) | bytes[2];
      for (int i = 0; i < count; ++i) s->ids.push_front(waiting);
      s->expected = static_cast<int16_t>(count);
    }
    // A dropped request leaves its client without an answer: its own wait ends it.
  } else {
    if (!waiting.flushed) sendTo(s->frontend, waiting.identity, bytes, zframe_size(frame));
    if (s->expected > 0) --s->expected;
  }
}

/* The sync task sends a request's count and replies as one message. */
void syncMessage(aServer* s) {
  bool first = true;
  do {
    zframe_t* frame = zframe_recv(s->syncB);
    if (!frame) return;
    syncFrame(s, frame, first);
    zframe_destroy(&frame);
    first = false;
  } while (zsock_rcvmore(s->syncB));
}

void streamBatch(aServer* s) {
  zframe_t* batch = zframe_recv(s->streamB);
  if (!batch) return;
  for (const std::string& identity : s->subscribers)
    sendTo(s->frontend, identity, zframe_data(batch), zframe_size(batch));
  zframe_destroy(&batch);
}

void announcement(aServer* s, linkSpec* spec) {
  memset(spec, 0, sizeof *spec);
  spec->type = s->type;
  spec->serial_num = static_cast<uint32_t>(s->device->ident0);
  spec->module = s->module.load();
  spec->model = s->model.load();
  spec->ip_address = s->localOnly ? htonl(INADDR_LOOPBACK) : s->beaconAddress;
  spec->ip_port = s->frontendPort;
}

void probe(aServer* s) {
  char* sender = nullptr;
  zframe_t* content = nullptr;
  if (zsock_recv(s->beacon, "sf", &sender, &content) != 0) return;
  const bool known = s->model.load() != 0;
  const bool isProbe = content && zframe_size(content) >= sizeof aDISCOVERY_BEACON_PROBE - 1 &&
                       memcmp(zframe_data(content), aDISCOVERY_BEACON_PROBE, sizeof aDISCOVERY_BEACON_PROBE - 1) == 0;
  in_addr from{};
  const bool fromHere = sender && inet_pton(AF_INET, sender, &from) == 1 && from.s_addr == s->beaconAddress;
  zstr_free(&sender);
  zframe_destroy(&content);
  // Nothing is offered before the model is known.
  if (!known || !isProbe) return;
  if (s->localOnly && !fromHere) {
    // Holds off announcements for a while, so that a stream of foreign probes
    // costs no more than one.
    s->announcing = 1;
    s->announceTime = aTime_GetMSTicks();
    return;
  }
  if (s->announcing) return;
  linkSpec spec;
  announcement(s, &spec);
  zsock_send(s->beacon, "sbi", "PUBLISH", reinterpret_cast<const uint8_t*>(&spec), sizeof spec, kAnnounceIntervalMs);
  s->announceTime = aTime_GetMSTicks();
  s->announcing = 1;
}

}  // namespace

void aServer_BrokerActor(zsock_t* pipe, void* args) {
  aServer* s = static_cast<aServer*>(args);
  zpoller_t* poller =
      aActor_NewPoller(pipe, {s->streamB, s->syncB, s->frontend, s->beaconReady ? s->beacon : nullptr});
  zsock_signal(pipe, 0);
  if (!poller) {
    aActor_Ended(s->brokerEnded);
    return;
  }
  for (;;) {
    void* which = zpoller_wait(poller, kWaitMs);
    aActor_ForwardInterrupt();
    if (which == pipe) {
      zmsg_t* msg = zmsg_recv(pipe);
      const int signal = msg ? zmsg_signal(msg) : -1;
      zmsg_destroy(&msg);
      if (signal != 5) break;
      // The requests already with the sync task are still answered, in order:
      // their answers are let go rather than handed to the requests behind them.
      for (aServerWaiting& w : s->ids) w.flushed = true;
    } else if (which == s->frontend) {
      clientMessage(s);
    } else if (which == s->syncB) {
      syncMessage(s);
    } else if (which == s->streamB) {
      streamBatch(s);
    } else if (which && which == s->beacon) {
      probe(s);
    } else if (aActor_PollerFailed(poller)) {
      break;
    }
    if (s->announcing && aTime_GetMSTicks() - s->announceTime >= kAnnounceMs) {
      if (s->beacon) zstr_sendx(s->beacon, "SILENCE", nullptr);
      s->announcing = 0;
    }
  }
  zpoller_destroy(&poller);
  aActor_Ended(s->brokerEnded);
}
