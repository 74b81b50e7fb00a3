/* The sharing server's broker actor: takes client requests from the front end,
 * puts them to the device one by one, in turns between clients, and sends the
 * replies back to the client that asked (aServer_ZeroMQExchange.cpp); copies
 * stream batches to subscribers, counts the streams each client enabled, pools
 * UEI-bytes runs so that other clients' packets cannot fall between them, and
 * answers discovery probes. Every socket it touches is its own. */
#include <arpa/inet.h>
#include <poll.h>
#include <string.h>

#include <algorithm>

#include "aDiscovery.h"
#include "aTime.h"
#include "internal/aServerRecord.h"

namespace {

constexpr int kWaitMs = 1000;
/* While the last request's client still waits, the device's late packets
 * are looked for this often. */
constexpr int kLateSliceMs = 5;
/* Client messages taken in at once: the rest wait for the next look, after
 * the next request. */
constexpr int kMessagesAtOnce = 64;
/* A bytes value holds at most 65535 bytes, 24 in each packet of its run. */
constexpr size_t kMaxRunPackets = 65535 / 24 + 1;
constexpr uint32_t kAnnounceMs = 2001;
constexpr int kAnnounceIntervalMs = 100;
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnable = 0x81;  /* set request, option 1 */
constexpr uint8_t kStreamDisable = 0x82; /* set request, option 2 */

bool hasInput(zsock_t* socket) { return (zsock_events(socket) & ZMQ_POLLIN) != 0; }

/* Sends without waiting: a client that is gone or slow loses the message. */
void sendTo(zsock_t* socket, const std::string& identity, const uint8_t* bytes, size_t size) {
  void* raw = zsock_resolve(socket);
  if (zmq_send(raw, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return;
  zmq_send(raw, bytes, size, ZMQ_DONTWAIT);
}

void queueRequest(aServer* s, const std::string& identity, const uint8_t* wire, size_t size) {
  aServerClient& c = s->clients[identity];
  if (c.queue.size() >= kServerClientQueue) return;  // the flooder's own waits run out
  aServerRequest r;
  r.wire.assign(wire, wire + size);
  r.arrived = aTime_GetMSTicks();
  c.queue.push_back(std::move(r));
  if (!c.ready) {
    c.ready = true;
    s->turns.push_back(identity);
  }
}

void forgetIfIdle(aServer* s, std::map<std::string, aServerClient>::iterator it) {
  if (it != s->clients.end() && it->second.queue.empty() && it->second.streams.empty() && !it->second.ready)
    s->clients.erase(it);
}

/* Puts the next request to the device, one client at a time in turn, so that
 * a client with many queued requests delays the others by one request each
 * round. A request its client no longer waits for is not sent: its reply would
 * reach nobody. Answers false when nothing could be sent now. */
bool dispatch(aServer* s) {
  for (size_t looks = s->turns.size(); looks > 0 && !s->turns.empty(); --looks) {
    const std::string identity = std::move(s->turns.front());
    s->turns.pop_front();
    auto it = s->clients.find(identity);
    if (it == s->clients.end()) continue;
    std::deque<aServerRequest>& queue = it->second.queue;
    while (!queue.empty() && aTime_GetMSTicks() - queue.front().arrived >= kServerReplyBudgetMs) queue.pop_front();
    if (!queue.empty() && aServer_AwaitsLateAnswer(s, queue.front().wire.data(), queue.front().wire.size())) {
      s->turns.push_back(identity);
      continue;
    }
    if (queue.empty()) {
      it->second.ready = false;
      forgetIfIdle(s, it);
      continue;
    }
    aServerRequest r = std::move(queue.front());
    queue.pop_front();
    if (queue.empty())
      it->second.ready = false;
    else
      s->turns.push_back(identity);
    forgetIfIdle(s, it);
    aServerTag tag;
    tag.number = s->nextNumber++;
    tag.arrived = r.arrived;
    tag.identity = identity;
    aServer_Exchange(s, tag, r.wire.data(), r.wire.size());
    return true;
  }
  return false;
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
    if (entry->packets.size() >= kMaxRunPackets) {
      s->pending.erase(entry);  // longer than any value a device holds
      return true;
    }
    entry->packets.emplace_back(wire, wire + size);
    if (full && more) {
      entry->count = sequence;
      return true;
    }
    // The last packet: the run goes to the device in one piece.
    std::vector<uint8_t> run;
    for (const auto& p : entry->packets) run.insert(run.end(), p.begin(), p.end());
    s->pending.erase(entry);
    queueRequest(s, identity, run.data(), run.size());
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

uint32_t streamPattern(const uint8_t* data) {
  return (uint32_t(data[3]) << 24) | (uint32_t(data[4]) << 16) | (uint32_t(data[5]) << 8) | data[6];
}

/* Two stream patterns cover a common option when every byte is equal or 0xFF
 * ("any") in one of them. */
bool overlaps(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    const uint8_t x = uint8_t(a >> shift), y = uint8_t(b >> shift);
    if (x != y && x != 0xFF && y != 0xFF) return false;
  }
  return true;
}

/* Streams are the device's, the enables the clients': the device stops a
 * stream only when no other client still wants it. An enable counts once the
 * device accepted it (aServer_Answered). Answers true when the packet was
 * answered here (a disable that must not reach the device). */
bool streamSwitch(aServer* s, const std::string& identity, const uint8_t* wire) {
  const uint8_t* data = wire + 2;
  if (wire[1] != 7 || data[0] != kStreamCommand || (data[1] != kStreamEnable && data[1] != kStreamDisable))
    return false;
  if (data[1] == kStreamEnable) return false;
  const uint32_t pattern = streamPattern(data);
  aServerClient& c = s->clients[identity];
  auto subscriber = std::find(s->subscribers.begin(), s->subscribers.end(), identity);
  c.streams.erase(std::remove(c.streams.begin(), c.streams.end(), pattern), c.streams.end());
  if (c.streams.empty() && subscriber != s->subscribers.end()) s->subscribers.erase(subscriber);
  bool wanted = false;
  for (const auto& other : s->clients)
    if (other.first != identity)
      for (uint32_t p : other.second.streams) wanted = wanted || overlaps(p, pattern);
  if (!wanted) return false;
  // The device's acknowledgement, as it would have sent it.
  const uint8_t ack[9] = {wire[0], 7, kStreamCommand, 0xC2, 0x00, data[3], data[4], data[5], data[6]};
  sendTo(s->frontend, identity, ack, sizeof ack);
  return true;
}

/* One packet of a client message. */
void clientPacket(aServer* s, const std::string& identity, const uint8_t* wire, size_t size) {
  if (streamSwitch(s, identity, wire)) return;
  if (poolBytes(s, identity, wire, size)) return;
  // Only the owner's link may route the device's packets; a client's route
  // packet would take the device away from everyone else.
  if (wire[0] != cmdFORCEROUTE) queueRequest(s, identity, wire, size);
}

/* A client message holds one packet, or several back to back (a link's pooled
 * writes); anything else is not a client of this server and is ignored. */
bool clientMessage(aServer* s) {
  zmsg_t* msg = zmsg_recv(s->frontend);
  if (!msg) return false;
  zframe_t* id = zmsg_first(msg);
  zframe_t* content = zmsg_next(msg);
  if (!id || !content || zmsg_size(msg) != 2) {
    zmsg_destroy(&msg);
    return true;
  }
  const uint8_t* bytes = zframe_data(content);
  const size_t size = zframe_size(content);
  auto known = s->clients.find(std::string(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id)));
  if (known != s->clients.end()) {
    known->second.heard = aTime_GetMSTicks();
    // An empty message only says that the client is still there.
    if (size == 0) known->second.keepsAlive = true;
  }
  size_t at = 0;
  while (at + 2 <= size && aServer_IsPacket(bytes + at, std::min(size - at, size_t(2) + bytes[at + 1])))
    at += 2 + bytes[at + 1];
  if (size == 0 || at != size) {
    zmsg_destroy(&msg);
    return true;
  }
  const std::string identity(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id));
  for (at = 0; at < size; at += 2 + bytes[at + 1]) clientPacket(s, identity, bytes + at, 2 + bytes[at + 1]);
  zmsg_destroy(&msg);
  auto it = s->clients.find(identity);
  forgetIfIdle(s, it);
  return true;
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
  s->beaconSent = true;
  s->announceTime = aTime_GetMSTicks();
  s->announcing = 1;
}

/* The streams of clients that stopped saying they are there go as if the
 * clients had disabled them: the device stops those nobody else wants. */
void forgetVanished(aServer* s) {
  const uint32_t now = aTime_GetMSTicks();
  std::vector<std::string> gone;
  for (const auto& c : s->clients)
    if (c.second.keepsAlive && !c.second.streams.empty() && now - c.second.heard > aSharingTiming_Get().clientIdleMs)
      gone.push_back(c.first);
  for (const std::string& identity : gone) {
    const aServerClient c = s->clients[identity];
    for (uint32_t pattern : c.streams) {
      const uint8_t module = uint8_t(pattern >> 24);
      const uint8_t wire[9] = {module == 0xFF ? c.address : module,
                               7,
                               kStreamCommand,
                               kStreamDisable,
                               c.specifier,
                               module,
                               uint8_t(pattern >> 16),
                               uint8_t(pattern >> 8),
                               uint8_t(pattern)};
      clientPacket(s, identity, wire, sizeof wire);
    }
    forgetIfIdle(s, s->clients.find(identity));
  }
}

/* The pipe: a flush, or the end. */
void pipeMessage(aServer* s) {
  zmsg_t* msg = zmsg_recv(s->pipe);
  const int signal = msg ? zmsg_signal(msg) : -1;
  zmsg_destroy(&msg);
  if (signal != 5) {
    s->stopped = true;
    return;
  }
  // The request with the device is still answered; its answers go nowhere.
  s->flushedBelow = s->nextNumber;
}

}  // namespace

void aServer_Serve(aServer* s, int milliseconds) {
  // One poll of the sockets' descriptors (zmq_poll would look into every
  // socket before and after, a system call each, on every request). A
  // descriptor tells only of news the socket has not taken in yet, and sends
  // and receives take news in: the sockets the broker sends on are asked
  // before it sleeps; the others are only read, until empty.
  zsock_t* sockets[] = {s->pipe, s->frontend, s->streamB, s->beaconReady ? zactor_sock(s->beacon) : nullptr};
  const nfds_t count = s->beaconReady ? 4 : 3;
  // A descriptor tells of a message only once its socket has found itself
  // empty: the first time, every socket is asked.
  const bool all = !s->primed;
  s->primed = true;
  bool ready[4] = {all, hasInput(s->frontend), all, s->beaconReady && (all || s->beaconSent)};
  s->beaconSent = false;
  pollfd fds[4] = {};
  for (nfds_t i = 0; i < count; ++i) fds[i] = {zsock_fd(sockets[i]), POLLIN, 0};
  const int seen = ::poll(fds, count, all || ready[1] || ready[3] ? 0 : milliseconds);
  aActor_ForwardInterrupt();
  // An interrupt landing on this thread leaves the broker running.
  for (nfds_t i = 0; seen > 0 && i < count; ++i)
    if (fds[i].revents) ready[i] = true;
  while (ready[0] && !s->stopped && hasInput(s->pipe)) pipeMessage(s);
  if (ready[1])
    for (int i = 0; i < kMessagesAtOnce && clientMessage(s); ++i) {
    }
  while (ready[2] && hasInput(s->streamB)) streamBatch(s);
  while (ready[3] && hasInput(sockets[3])) probe(s);
  if (s->announcing && aTime_GetMSTicks() - s->announceTime >= kAnnounceMs) {
    if (s->beacon) zstr_sendx(s->beacon, "SILENCE", nullptr);
    s->beaconSent = true;
    s->announcing = 0;
  }
}

void aServer_Reply(aServer* s, const aServerTag& tag, const aPacket* reply) {
  // Flushed requests are still answered by the device, to nobody.
  if (int32_t(tag.number - s->flushedBelow) < 0) return;
  uint8_t bytes[aPACKET_MAXWIRE];
  uint32_t n = 0;
  if (aPacket_GetBytes(reply, bytes, sizeof bytes, &n) == aErrNone) sendTo(s->frontend, tag.identity, bytes, n);
}

void aServer_Answered(aServer* s, const aServerTag& tag, const uint8_t* wire, size_t size, const aPacket* reply) {
  // The answered packet is the request's last.
  size_t last = 0;
  for (size_t at = 0; at + 2 <= size; at += 2 + wire[at + 1]) last = at;
  const uint8_t* data = wire + last + 2;
  if (wire[last + 1] != 7 || data[0] != kStreamCommand || data[1] != kStreamEnable) return;
  // A refusal is an error reply: the stream is not the client's.
  if (reply->dataSize < 3 || reply->data[0] != kStreamCommand || (reply->data[2] & 0x80)) return;
  aServerClient& c = s->clients[tag.identity];
  const uint32_t pattern = streamPattern(data);
  if (std::find(c.streams.begin(), c.streams.end(), pattern) == c.streams.end()) c.streams.push_back(pattern);
  c.address = wire[last];
  c.specifier = data[2];
  c.heard = aTime_GetMSTicks();
  if (std::find(s->subscribers.begin(), s->subscribers.end(), tag.identity) == s->subscribers.end())
    s->subscribers.push_back(tag.identity);
}

void aServer_BrokerActor(zsock_t* pipe, void* args) {
  aServer* s = static_cast<aServer*>(args);
  s->pipe = pipe;
  // Its receives take what is there: the broker waits only in aServer_Serve.
  zsock_set_rcvtimeo(s->frontend, 0);
  zsock_signal(pipe, 0);
  bool sent = false;
  uint32_t looked = aTime_GetMSTicks();
  while (!s->stopped) {
    if (aTime_GetMSTicks() - looked >= 1000) {
      looked = aTime_GetMSTicks();
      forgetVanished(s);
    }
    if (s->lateOpen && aTime_GetMSTicks() - s->lastDone.arrived >= kServerReplyBudgetMs) s->lateOpen = false;
    // Late packets are looked for often while someone may still get them, and
    // requests that wait for one are tried again as often.
    const bool late = s->lateOpen || !s->abandoned.empty();
    aServer_Serve(s, !s->turns.empty() ? (sent ? 0 : kLateSliceMs) : late ? kLateSliceMs : kWaitMs);
    if (s->stopped) break;
    sent = dispatch(s);
    if (s->lateOpen || !s->abandoned.empty()) aServer_DrainLate(s);
  }
  aActor_Ended(s->brokerEnded);
}
