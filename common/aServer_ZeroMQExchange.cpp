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
/* The option number in an entity packet's second byte. */
constexpr uint8_t kOptionMask = 0x3F;
/* Waits on the device are cut into slices so that the broker's sockets and a
 * teardown are seen while a slow device is waited for. */
constexpr uint32_t kSliceMs = 10;
/* More than this in the buffer and another packet might not fit. */
constexpr uint16_t kStreamFull = aSERVER_STREAM_BUFFER - aPACKET_MAXWIRE - 1;

bool before(uint32_t now, uint32_t deadline) { return deadline - now - 1 < 0x80000000u; }

/* A sync request is answered by an empty packet; any other by the request's
 * command, and an entity request by its option too. A packet that does not
 * answer the request running belongs to one before (or to nobody). */
bool answers(const aServerAsked& asked, const aPacket* p) {
  if (asked.address == cmdSYNC) return p->dataSize == 0;
  if (asked.size == 0) return true;
  if (p->dataSize == 0 || p->data[0] != asked.command) return false;
  if (!aServer_IsUEIPayload(&asked.command, 1) || asked.size < 2 || p->dataSize < 2) return true;
  return (p->data[1] & kOptionMask) == (asked.option & kOptionMask);
}

/* A packet that answers a request the device left unanswered is that
 * request's: its client gets it while it still waits. Answers whether it was
 * taken. */
bool claimedByAbandoned(aServer* s, const aPacket* p) {
  const uint32_t now = aTime_GetMSTicks();
  while (!s->abandoned.empty() && !before(now, s->abandoned.front().tag.arrived + kServerAbandonedMs))
    s->abandoned.pop_front();
  for (auto it = s->abandoned.begin(); it != s->abandoned.end(); ++it) {
    if (!answers(it->asked, p)) continue;
    if (before(now, it->tag.arrived + kServerReplyBudgetMs)) aServer_Reply(s, it->tag, p);
    s->abandoned.erase(it);
    return true;
  }
  return false;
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

void aServer_Exchange(aServer* s, const aServerTag& tag, const uint8_t* wire, size_t size) {
  aServer_DrainLate(s);
  bool answerable = false;
  aServerAsked asked;
  for (size_t at = 0; at + 2 <= size && aServer_IsPacket(wire + at, 2 + size_t(wire[at + 1])); at += 2 + wire[at + 1]) {
    aPacket* request = aPacket_CreateWithData(wire[at], wire[at + 1], wire + at + 2);
    const aErr put = request ? aLink_PutPacket(s->deviceId, request) : aErrMemory;
    if (put != aErrNone) {
      aPacket_Destroy(&request);
      return;
    }
    // The device answers neither a route packet nor the inner packets of a
    // bytes run.
    answerable = request->address != cmdFORCEROUTE && !continues(request);
    asked.address = request->address;
    asked.size = request->dataSize;
    asked.command = request->dataSize > 0 ? request->data[0] : 0;
    asked.option = request->dataSize > 1 ? request->data[1] : 0;
    aPacket_Destroy(&request);
  }
  if (!answerable) return;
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
