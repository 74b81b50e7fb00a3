/* The device side of the sharing server's broker: one client request at a time
 * to the device, its replies to the client that asked, and the stream filter,
 * which gathers the device's stream samples on the device link's receive
 * thread. */
#include <string.h>

#include <algorithm>

#include "aTime.h"

#include "internal/aServerRecord.h"

namespace {

/* Between the packets of a reply run. */
constexpr uint32_t kRunGapMs = 1000;
/* The option number in an entity packet's second byte, and the bits of a get
 * and a set request. */
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
/* The entity index in an entity packet's third byte. */
constexpr uint8_t kIndexMask = 0x1F;
/* Waits on the device are cut into slices so that the broker's sockets and a
 * teardown are seen while a slow device is waited for. */
constexpr uint32_t kSliceMs = 10;
/* More than this in the buffer and another packet might not fit. */
constexpr uint16_t kStreamFull = aSERVER_STREAM_BUFFER - aPACKET_MAXWIRE - 1;

bool before(uint32_t now, uint32_t deadline) { return deadline - now - 1 < 0x80000000u; }

/* A sync request is answered by an empty packet; any other by the request's
 * command, and an entity request by its option and index too. A packet that
 * does not answer the request running belongs to one before (or to nobody). */
bool answers(const aServerAsked& asked, const aPacket* p) {
  if (asked.address == cmdSYNC) return p->dataSize == 0;
  if (asked.size == 0) return true;
  if (p->dataSize == 0 || p->data[0] != asked.command) return false;
  if (!aServer_IsUEIPayload(&asked.command, 1) || asked.size < 2 || p->dataSize < 2) return true;
  if ((p->data[1] & kOptionMask) != (asked.option & kOptionMask)) return false;
  return asked.size < 3 || p->dataSize < 3 || (p->data[2] & kIndexMask) == (asked.index & kIndexMask);
}

/* Whether the packet is surely the answer: also a get's value or error, or a
 * set's acknowledgement or error, as the request was one or the other. */
bool surelyAnswers(const aServerAsked& asked, const aPacket* p) {
  if (!answers(asked, p)) return false;
  if (!aServer_IsUEIPayload(&asked.command, 1) || asked.size < 2 || p->dataSize < 2) return true;
  const uint8_t kind = asked.option & (kGet | kSet);
  if (kind == kGet) return (p->data[1] & (kGet | kSet)) == 0;
  if (kind == kSet) return (p->data[1] & (kGet | kSet)) == (kGet | kSet);
  return false;
}

void expireAbandoned(aServer* s, uint32_t now) {
  while (!s->abandoned.empty() && !before(now, s->abandoned.front().tag.arrived + kServerAbandonedMs))
    s->abandoned.pop_front();
}

/* A packet that surely answers a request the device left unanswered is that
 * request's: its client gets it while it still waits. Answers whether it was
 * taken. */
bool claimedByAbandoned(aServer* s, const aPacket* p) {
  const uint32_t now = aTime_GetMSTicks();
  expireAbandoned(s, now);
  for (auto it = s->abandoned.begin(); it != s->abandoned.end(); ++it) {
    if (!surelyAnswers(it->asked, p)) continue;
    if (before(now, it->tag.arrived + kServerReplyBudgetMs)) aServer_Reply(s, it->tag, p);
    s->abandoned.erase(it);
    return true;
  }
  return false;
}

/* What the request's last packet asks, and whether the device answers it. */
bool askedBy(const uint8_t* wire, size_t size, aServerAsked* asked) {
  bool answerable = false;
  for (size_t at = 0; at + 2 <= size && aServer_IsPacket(wire + at, 2 + size_t(wire[at + 1])); at += 2 + wire[at + 1]) {
    const uint8_t* data = wire + at + 2;
    const uint8_t dataSize = wire[at + 1];
    // The device answers neither a route packet nor the inner packets of a
    // bytes run.
    answerable = wire[at] != cmdFORCEROUTE && !(aServer_IsUEIPayload(data, dataSize) && aServer_IsFull(dataSize) &&
                                                aServer_Continues(data, dataSize));
    asked->address = wire[at];
    asked->size = dataSize;
    asked->command = dataSize > 0 ? data[0] : 0;
    asked->option = dataSize > 1 ? data[1] : 0;
    asked->index = dataSize > 2 ? data[2] : 0;
  }
  return answerable;
}

/* Packets the device sends after a request is over still belong to it while
 * its client waits (a call answers its acknowledgement, then its result). */
void toLastDone(aServer* s, aPacket* p) {
  if (s->lateOpen && !before(aTime_GetMSTicks(), s->lastDone.arrived + kServerReplyBudgetMs)) s->lateOpen = false;
  if (s->lateOpen) aServer_Reply(s, s->lastDone, p);
  aPacket_Destroy(&p);
}

/* A packet that answers nothing running: to an abandoned request, else to the
 * last request's client while it still waits, else to nobody. */
void latePacket(aServer* s, aPacket* p) {
  if (claimedByAbandoned(s, p))
    aPacket_Destroy(&p);
  else
    toLastDone(s, p);
}

/* The first reply within the request's budget; the packets of a run that goes
 * on, each within a reply wait of its own. */
aPacket* awaitReply(aServer* s, const aServerTag& tag, const aServerAsked& asked, bool first) {
  const uint32_t start = aTime_GetMSTicks();
  while (!s->stopping.load() && !s->stopped) {
    const uint32_t now = aTime_GetMSTicks();
    uint32_t left = kRunGapMs - std::min(kRunGapMs, now - start);
    if (first) {
      left = kServerReplyBudgetMs - std::min(kServerReplyBudgetMs, now - tag.arrived);
      if (!s->turns.empty()) left = std::min(left, kServerDeviceWaitMs - std::min(kServerDeviceWaitMs, now - start));
    }
    if (left == 0) break;
    aPacket* p = aLink_AwaitPacket(s->deviceId, std::min(left, kSliceMs));
    if (!p) {
      aServer_Serve(s, 0);
      continue;
    }
    if (claimedByAbandoned(s, p))
      aPacket_Destroy(&p);
    else if (answers(asked, p))
      return p;
    else
      toLastDone(s, p);
  }
  return nullptr;
}

bool continues(const aPacket* p) {
  return aServer_IsUEIPayload(p->data, p->dataSize) && aServer_IsFull(p->dataSize) &&
         aServer_Continues(p->data, p->dataSize);
}

}  // namespace

void aServer_DrainLate(aServer* s) {
  for (aPacket* p; (p = aLink_GetPacket(s->deviceId)) != nullptr;) latePacket(s, p);
}

bool aServer_AwaitsLateAnswer(aServer* s, const uint8_t* wire, size_t size) {
  aServerAsked asked;
  if (!askedBy(wire, size, &asked)) return false;
  expireAbandoned(s, aTime_GetMSTicks());
  for (const aServerAbandoned& a : s->abandoned)
    if (a.asked.address == asked.address && a.asked.size == asked.size && a.asked.command == asked.command &&
        a.asked.option == asked.option && (a.asked.index & kIndexMask) == (asked.index & kIndexMask))
      return true;
  return false;
}

void aServer_Exchange(aServer* s, const aServerTag& tag, const uint8_t* wire, size_t size) {
  aServer_DrainLate(s);
  for (size_t at = 0; at + 2 <= size && aServer_IsPacket(wire + at, 2 + size_t(wire[at + 1])); at += 2 + wire[at + 1]) {
    aPacket* request = aPacket_CreateWithData(wire[at], wire[at + 1], wire + at + 2);
    const aErr put = request ? aLink_PutPacket(s->deviceId, request) : aErrMemory;
    aPacket_Destroy(&request);
    if (put != aErrNone) return;
  }
  aServerAsked asked;
  if (!askedBy(wire, size, &asked)) return;
  for (aPacket* reply = awaitReply(s, tag, asked, true); reply;) {
    aServer_Reply(s, tag, reply);
    if (!continues(reply)) {
      aServer_Answered(s, tag, wire, size, reply);
      aPacket_Destroy(&reply);
      s->lastDone = tag;
      s->lateOpen = true;
      aServer_DrainLate(s);
      return;
    }
    aPacket_Destroy(&reply);
    reply = awaitReply(s, tag, asked, false);
  }
  // Unanswered, or a run cut short: what the device still sends for it is
  // not for the next request.
  expireAbandoned(s, aTime_GetMSTicks());
  s->abandoned.push_back({tag, asked});
}

uint8_t aServer_StreamFilter(const aPacket* packet, void* ref) {
  aServer* s = static_cast<aServer*>(ref);
  if (!s || !packet) return 0;
  uint8_t taken = 0;
  if (aServer_IsStreamPacket(packet->data, packet->dataSize)) {
    uint32_t n = 0;
    if (aPacket_GetBytes(packet, s->streamBuffer + s->streamLength, aSERVER_STREAM_BUFFER - s->streamLength, &n) ==
        aErrNone)
      s->streamLength = static_cast<uint16_t>(s->streamLength + n);
    taken = 1;
  }
  const bool heartbeat = packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT;
  if ((heartbeat && s->streamLength > 0) || s->streamLength > kStreamFull) {
    zmq_send(zsock_resolve(s->streamA), s->streamBuffer, s->streamLength, ZMQ_DONTWAIT);
    s->streamLength = 0;
  }
  return taken;
}
