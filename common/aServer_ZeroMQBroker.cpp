/* The sharing server's broker actor: its loop, which takes in what the
 * sockets hold (aServer_ZeroMQClients.cpp), puts the queued requests to the
 * device one by one, in turns between clients (aServer_ZeroMQExchange.cpp),
 * and drops the streams of clients that went silent. Every socket it touches
 * is its own. */
#include "aTime.h"
#include "internal/aServerRecord.h"

namespace {

constexpr int kWaitMs = 1000;
/* While the last request's client still waits, the device's late packets
 * are looked for this often. */
constexpr int kLateSliceMs = 5;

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
      aServer_ForgetIfIdle(s, it);
      continue;
    }
    aServerRequest r = std::move(queue.front());
    queue.pop_front();
    if (queue.empty())
      it->second.ready = false;
    else
      s->turns.push_back(identity);
    aServer_ForgetIfIdle(s, it);
    aServerTag tag;
    tag.number = s->nextNumber++;
    tag.arrived = r.arrived;
    tag.identity = identity;
    aServer_Exchange(s, tag, r.wire.data(), r.wire.size());
    return true;
  }
  return false;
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
      aServer_ClientPacket(s, identity, wire, sizeof wire);
    }
    aServer_ForgetIfIdle(s, s->clients.find(identity));
  }
}

}  // namespace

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
