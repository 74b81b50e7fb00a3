/* The receive side's sync machine and heartbeat answer, which put their
 * requests and replies into a link's outgoing queue. Apart from the packet
 * record itself, so that the packet and its queue do not depend on each other. */
#include "aPacketFifo.h"
#include "internal/aPacketInternal.h"

aLIB_BEGIN

aErr aPacket_QueueSync(uint64_t outFifo) {
  aPacket sync{};
  sync.check = aPACKET_CHECK;
  sync.address = cmdSYNC;
  sync.collected = 2;
  aErr err = aErrNone;
  for (int i = 0; i < 6; i++) err = aPacketFifo_Put(outFifo, &sync);
  return err;
}

aErr aPacket_SyncStart(int32_t* syncState, aPacket* partial, uint64_t outFifo) {
  if (!syncState) return aErrParam;
  *syncState = kSyncStateStart;
  aPacket_Reset(partial);
  aErr err = aPacket_QueueSync(outFifo);
  if (err == aErrNone) *syncState = kSyncStateByte1;
  return err;
}

aSyncOutcome aPacket_SyncByte(int32_t* syncState, uint8_t* syncByte, uint8_t byte, aPacket* partial, uint64_t outFifo) {
  if (!syncState || !syncByte) return aSyncPending;
  switch (*syncState) {
    case kSyncStateByte1:
      if (byte == 0 || (byte & 1)) {
        aPacket_SyncStart(syncState, partial, outFifo);
      } else {
        *syncByte = byte;
        *syncState = kSyncStateByte2;
      }
      return aSyncPending;
    case kSyncStateByte2:
      *syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
      return aSyncPending;
    case kSyncStateByte3:
      *syncState = byte == *syncByte ? kSyncStateByte4 : kSyncStateStart;
      return aSyncPending;
    case kSyncStateByte4:
      if (byte == 0) {
        *syncState = kSyncStateIdle;
        return aSyncDone;
      }
      *syncState = kSyncStateStart;
      return aSyncPending;
    default:  // idle, start, or anything unknown
      aPacket_SyncStart(syncState, partial, outFifo);
      return aSyncPending;
  }
}

bool aPacket_HandleHeartbeat(const aPacket* packet, uint64_t outFifo) {
  if (!aVALIDPACKET(packet) || packet->dataSize != 2 || packet->data[0] != cmdHEARTBEAT) return false;
  aPacket reply{};
  reply.check = aPACKET_CHECK;
  reply.address = packet->address;
  reply.dataSize = 2;
  reply.collected = 4;
  reply.data[0] = cmdHEARTBEAT;
  reply.data[1] = static_cast<uint8_t>(packet->data[1] + 2);
  aPacketFifo_Put(outFifo, &reply);
  return true;
}

aLIB_END
