/* The sharing server's sync task, which puts one client request at a time to
 * the device and sends its replies tagged with the client that asked, and the
 * stream filter, which gathers the device's stream samples on the device
 * link's receive thread. */
#include <string.h>

#include <algorithm>

#include "aTime.h"

#include "internal/aServerRecord.h"

namespace {

constexpr int kWaitMs = 1000;
/* Between the packets of a reply run. */
constexpr uint32_t kRunGapMs = 1000;
constexpr int kLateSliceMs = 5;
/* The option number in an entity packet's second byte. */
constexpr uint8_t kOptionMask = 0x3F;
/* Waits on the device are cut into slices so that a teardown is seen quickly. */
constexpr uint32_t kSliceMs = 50;
/* More than this in the buffer and another packet might not fit. */
constexpr uint16_t kStreamFull = aSERVER_STREAM_BUFFER - aPACKET_MAXWIRE - 1;

/* Packets the device sends after a request is over still belong to it while
 * its client waits (a call answers its acknowledgement, then its result). */
struct Late {
  aServerTag tag;
  bool open = false;
  uint32_t until = 0;
};

void sendTagged(aServer* s, aServerTag tag, uint8_t kind, aPacket* reply) {
  tag.kind = kind;
  const std::string head = aServer_PackTag(tag);
  void* raw = zsock_resolve(s->syncA);
  uint8_t bytes[aPACKET_MAXWIRE];
  uint32_t n = 0;
  const bool withReply = reply && aPacket_GetBytes(reply, bytes, sizeof bytes, &n) == aErrNone;
  // The broker always reads (its own sends never wait), so these may wait a
  // little: a lost "done" would hold back every later request.
  if (zmq_send(raw, head.data(), head.size(), withReply ? ZMQ_SNDMORE : 0) < 0) return;
  if (withReply) zmq_send(raw, bytes, n, 0);
}

/* Hands what the device sent since the last request to that request's client
 * while it still waits, and drops it after. */
void drainLate(aServer* s, Late& late) {
  if (late.open && aTime_GetMSTicks() - late.until < 0x80000000u) late.open = false;
  for (aPacket* p; (p = aLink_GetPacket(s->deviceId)) != nullptr;) {
    if (late.open) sendTagged(s, late.tag, kServerTagLate, p);
    aPacket_Destroy(&p);
  }
}

/* What a reply must have in common with its request: a sync request is
 * answered by an empty packet; any other by the request's command, and an
 * entity request by its option too. A packet that does not answer the
 * request running belongs to the one before (or to nobody). */
struct Asked {
  uint8_t address = 0;
  uint8_t size = 0;
  uint8_t command = 0;
  uint8_t option = 0;
};

bool answers(const Asked& asked, const aPacket* p) {
  if (asked.address == cmdSYNC) return p->dataSize == 0;
  if (asked.size == 0) return true;
  if (p->dataSize == 0 || p->data[0] != asked.command) return false;
  if (!aServer_IsUEIPayload(&asked.command, 1) || asked.size < 2 || p->dataSize < 2) return true;
  return (p->data[1] & kOptionMask) == (asked.option & kOptionMask);
}

/* The first reply within the request's budget; the packets of a run that goes
 * on, each within a reply wait of its own. */
aPacket* awaitReply(aServer* s, const aServerTag& tag, const Asked& asked, bool first, Late& late) {
  const uint32_t start = aTime_GetMSTicks();
  while (!s->stopping.load()) {
    const uint32_t now = aTime_GetMSTicks();
    uint32_t left = kRunGapMs - std::min(kRunGapMs, now - start);
    if (first) {
      left = kServerReplyBudgetMs - std::min(kServerReplyBudgetMs, now - tag.arrived);
      if (s->othersQueued.load())
        left = std::min(left, kServerDeviceWaitMs - std::min(kServerDeviceWaitMs, now - start));
    }
    if (left == 0) break;
    aPacket* p = aLink_AwaitPacket(s->deviceId, std::min(left, kSliceMs));
    if (p && answers(asked, p)) return p;
    if (p) {
      if (late.open && aTime_GetMSTicks() - late.until >= 0x80000000u) sendTagged(s, late.tag, kServerTagLate, p);
      aPacket_Destroy(&p);
    }
  }
  return nullptr;
}

bool continues(const aPacket* p) {
  return aServer_IsUEIPayload(p->data, p->dataSize) && aServer_IsFull(p->dataSize) &&
         aServer_Continues(p->data, p->dataSize);
}

/* One request: its packets to the device, then the replies to its client as
 * they come. Every request is reported as done, answered or not. */
void exchange(aServer* s, const aServerTag& tag, const uint8_t* wire, size_t size, Late& late) {
  drainLate(s, late);
  bool answerable = false;
  Asked asked;
  for (size_t at = 0; at + 2 <= size && aServer_IsPacket(wire + at, 2 + size_t(wire[at + 1])); at += 2 + wire[at + 1]) {
    aPacket* request = aPacket_CreateWithData(wire[at], wire[at + 1], wire + at + 2);
    const aErr put = request ? aLink_PutPacket(s->deviceId, request) : aErrMemory;
    if (put != aErrNone) {
      aPacket_Destroy(&request);
      sendTagged(s, tag, kServerTagDone, nullptr);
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
  if (answerable) {
    for (aPacket* reply = awaitReply(s, tag, asked, true, late); reply;) {
      if (!continues(reply)) {
        sendTagged(s, tag, kServerTagDone, reply);
        aPacket_Destroy(&reply);
        late.tag = tag;
        late.until = tag.arrived + kServerReplyBudgetMs;
        late.open = true;
        drainLate(s, late);
        return;
      }
      sendTagged(s, tag, kServerTagPart, reply);
      aPacket_Destroy(&reply);
      reply = awaitReply(s, tag, asked, false, late);
    }
  }
  sendTagged(s, tag, kServerTagDone, nullptr);
}

}  // namespace

std::string aServer_PackTag(const aServerTag& tag) {
  std::string head(9, '\0');
  head[0] = static_cast<char>(tag.kind);
  for (int i = 0; i < 4; ++i) {
    head[1 + i] = static_cast<char>(tag.number >> (24 - 8 * i));
    head[5 + i] = static_cast<char>(tag.arrived >> (24 - 8 * i));
  }
  return head + tag.identity;
}

bool aServer_UnpackTag(const uint8_t* bytes, size_t size, aServerTag* tag) {
  if (size < 9 || bytes[0] > kServerTagLate) return false;
  tag->kind = bytes[0];
  tag->number = tag->arrived = 0;
  for (int i = 0; i < 4; ++i) {
    tag->number = (tag->number << 8) | bytes[1 + i];
    tag->arrived = (tag->arrived << 8) | bytes[5 + i];
  }
  tag->identity.assign(reinterpret_cast<const char*>(bytes + 9), size - 9);
  return true;
}

void aServer_SyncActor(zsock_t* pipe, void* args) {
  aServer* s = static_cast<aServer*>(args);
  zpoller_t* poller = aActor_NewPoller(pipe, {s->syncA});
  zsock_signal(pipe, 0);
  if (!poller) {
    aActor_Ended(s->syncEnded);
    return;
  }
  zsock_set_sndtimeo(s->syncA, kWaitMs);
  Late late;
  for (;;) {
    // While the last request's client still waits, its late packets are
    // looked for often.
    void* which = zpoller_wait(poller, late.open ? kLateSliceMs : kWaitMs);
    aActor_ForwardInterrupt();
    if (which == pipe) break;
    if (which == s->syncA) {
      zmsg_t* msg = zmsg_recv(s->syncA);
      zframe_t* head = msg ? zmsg_first(msg) : nullptr;
      zframe_t* request = msg ? zmsg_next(msg) : nullptr;
      aServerTag tag;
      if (head && request && aServer_UnpackTag(zframe_data(head), zframe_size(head), &tag))
        exchange(s, tag, zframe_data(request), zframe_size(request), late);
      zmsg_destroy(&msg);
    } else if (aActor_PollerFailed(poller)) {
      break;
    }
    if (late.open) drainLate(s, late);
  }
  zpoller_destroy(&poller);
  aActor_Ended(s->syncEnded);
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
