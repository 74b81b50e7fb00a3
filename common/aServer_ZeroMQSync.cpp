/* The sharing server's sync task, which puts one client request at a time to
 * the device and reports its replies, and the stream filter, which gathers the
 * device's stream samples on the device link's receive thread. */
#include <string.h>

#include "internal/aServerRecord.h"

namespace {

constexpr int kWaitMs = 1000;
constexpr uint32_t kReplyWaitMs = 2000;
/* Waits on the device are cut into slices so that a teardown is seen quickly. */
constexpr uint32_t kSliceMs = 50;
/* More than this in the buffer and another packet might not fit. */
constexpr uint16_t kStreamFull = aSERVER_STREAM_BUFFER - aPACKET_MAXWIRE - 1;

void sendCommand(aServer* s, uint8_t command, uint16_t count, bool more = false) {
  const uint8_t frame[3] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  zmq_send(zsock_resolve(s->syncA), frame, sizeof frame, ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0));
}

aPacket* awaitReply(aServer* s) {
  for (uint32_t waited = 0; waited < kReplyWaitMs && !s->stopping.load(); waited += kSliceMs) {
    aPacket* p = aLink_AwaitPacket(s->deviceId, kSliceMs);
    if (p) return p;
  }
  return nullptr;
}

void exchange(aServer* s, const uint8_t* wire, size_t size) {
  if (!aServer_IsPacket(wire, size)) return;
  aPacket* request = aPacket_CreateWithData(wire[0], wire[1], wire + 2);
  const aErr put = request ? aLink_PutPacket(s->deviceId, request) : aErrMemory;
  aPacket_Destroy(&request);
  if (put != aErrNone) {
    sendCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
    return;
  }
  const uint8_t* data = wire + 2;
  const uint8_t dataSize = wire[1];
  // The device answers neither a route packet nor the inner packets of a
  // bytes run.
  if (wire[0] == cmdFORCEROUTE ||
      (aServer_IsUEIPayload(data, dataSize) && aServer_IsFull(dataSize) && aServer_Continues(data, dataSize)))
    return;

  std::vector<aPacket*> replies;
  for (aPacket* reply = awaitReply(s); reply; reply = awaitReply(s)) {
    replies.push_back(reply);
    if (!(aServer_IsUEIPayload(reply->data, reply->dataSize) && aServer_IsFull(reply->dataSize) &&
          aServer_Continues(reply->data, reply->dataSize)))
      break;
  }
  if (replies.empty()) {
    sendCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
    return;
  }
  std::vector<std::vector<uint8_t>> frames;
  for (aPacket*& reply : replies) {
    uint8_t bytes[aPACKET_MAXWIRE];
    uint32_t n = 0;
    if (aPacket_GetBytes(reply, bytes, sizeof bytes, &n) == aErrNone) frames.emplace_back(bytes, bytes + n);
    aPacket_Destroy(&reply);
  }
  // The count and its replies travel as the frames of one message: the broker
  // wakes once for all of them, not once per frame.
  sendCommand(s, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(frames.size()), !frames.empty());
  for (size_t i = 0; i < frames.size(); ++i)
    zmq_send(zsock_resolve(s->syncA), frames[i].data(), frames[i].size(),
             ZMQ_DONTWAIT | (i + 1 < frames.size() ? ZMQ_SNDMORE : 0));
}

}  // namespace

void aServer_SyncActor(zsock_t* pipe, void* args) {
  aServer* s = static_cast<aServer*>(args);
  zpoller_t* poller = aActor_NewPoller(pipe, {s->syncA});
  zsock_signal(pipe, 0);
  if (!poller) {
    aActor_Ended(s->syncEnded);
    return;
  }
  for (;;) {
    void* which = zpoller_wait(poller, kWaitMs);
    aActor_ForwardInterrupt();
    if (which == pipe) break;
    if (which == s->syncA) {
      zframe_t* frame = zframe_recv(s->syncA);
      if (frame) exchange(s, zframe_data(frame), zframe_size(frame));
      zframe_destroy(&frame);
    } else if (aActor_PollerFailed(poller)) {
      break;
    }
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
