/* Reading and writing a link's stream, whoever does it: one received byte
 * through the sync machine and packet assembly (the holder of the reader token:
 * the receive thread or a caller waiting for its reply), and a logged packet
 * write (the holder of the writing lock). */
#include "aTime.h"
#include "internal/aLinkInternal.h"
#include "internal/aPacketInternal.h"
#include "internal/aPacketLogInternal.h"
#include "internal/aStreamInternal.h"

namespace {

/* While syncing, fresh requests go out after this much silence. A transport that
 * answers "no data" without waiting (a serial port between the bytes of a frame)
 * must not restart the sync at every byte. */
constexpr uint32_t kSyncRepeatMs = 100;

void syncStart(aLink* link) CL_REQUIRES(link->reading) {
  setStatus(link, kLinkSyncing);
  aPacket_SyncStart(&link->syncState, link->partial, loadShared(link->outFifo));
}

void handlePacket(aLink* link) CL_REQUIRES(link->reading) {
  aPacket* p = link->partial;
  aLink_LogPacket(link, aPACKETLOG_IN, p);
  uint8_t taken = 0;
  aMutex_Lock(link->userFilterSema);
  if (link->userFilter) taken = link->userFilter(p, link->userFilterRef);
  aMutex_Unlock(link->userFilterSema);
  if (!taken && !aPacket_HandleHeartbeat(p, loadShared(link->outFifo))) {
    if (aPacketFifo_Put(loadShared(link->inFifo), p) != aErrNone)
      setStatus(link, kLinkQueueError);
    else
      link->signalIfWaited();
  }
  aPacket_Reset(p);
}

/* A sync asked for from outside sent its requests already: the machine now
 * waits for the first answer byte, and the silence since counts from here. */
void takeSyncRequest(aLink* link, uint32_t now) CL_REQUIRES(link->reading) {
  if (!__atomic_exchange_n(&link->syncRequested, uint8_t(0), __ATOMIC_ACQ_REL)) return;
  aPacket_Reset(link->partial);
  link->syncState = kSyncStateByte1;
  link->lastHeard = now;
}

}  // namespace

void aLink_LogPacket(aLink* link, uint8_t type, const aPacket* packet) {
  aMutex* sema = loadShared(link->logSema);
  if (!sema) return;
  aMutex_Lock(sema);
  if (link->packetLog && link->packetLog->enabled) {
    uint8_t bytes[aPACKET_MAXWIRE];
    uint32_t length = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) == aErrNone)
      aPacketLog_Put(link->packetLog, type, length, bytes);
  }
  aMutex_Unlock(sema);
}

bool aLink_WritePacketLogged(aLink* link, const aPacket* packet) {
  uint8_t bytes[aPACKET_MAXWIRE];
  uint32_t n = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &n) != aErrNone) return false;
  aStream_Write(link->stream, bytes, n);
  aLink_LogPacket(link, aPACKETLOG_OUT, packet);
  return true;
}

void aLink_ResetReceive(aLink* link) {
  link->syncState = kSyncStateIdle;
  link->syncByte = 1;
  link->lastHeard = aTime_GetMSTicks();
  link->quickIdle = 0;
}

void aLink_IdleStep(aLink* link, uint32_t now) {
  takeSyncRequest(link, now);
  const linkStatus status = statusOf(link);
  if (status == kLinkIOError || (status == kLinkSyncing && now - link->lastHeard >= kSyncRepeatMs)) {
    syncStart(link);
    link->lastHeard = now;
  }
}

aReceiveStep aLink_ReceiveStep(aLink* link) {
  uint8_t byte = 0;
  linkStatus status = statusOf(link);
  uint32_t before = aTime_GetMSTicks();
  // After a failure the first moment without bytes starts the resync. A stream
  // that waits in its reads would otherwise never show that moment while the
  // device keeps answering requests.
  aErr err = status == kLinkIOError && receiveStrategyOf(link) == kReceiveByWaitingCaller &&
                     aStream_Wait(link->stream, 0) == aErrNotReady
                 ? aErrNotReady
                 : aStream_Read(link->stream, &byte, 1);
  uint32_t now = aTime_GetMSTicks();
  // A read cut short (a stop) brought nothing, like one whose time ran out.
  if (err == aErrNotReady || err == aErrCancel) {
    aLink_IdleStep(link, now);
    link->quickIdle = now - before < 1 ? link->quickIdle + 1 : 0;
    return kReceiveIdle;
  }
  // Taken after the read: a request made while it waited applies to its byte.
  takeSyncRequest(link, now);
  status = statusOf(link);
  link->quickIdle = 0;
  if (err != aErrNone) {
    setStatus(link, kLinkIOError);
    return kReceiveFailed;
  }
  link->lastHeard = now;
  if (status == kLinkSyncing) {
    if (aPacket_SyncByte(&link->syncState, &link->syncByte, byte, link->partial, loadShared(link->outFifo)) ==
        aSyncDone) {
      // Only a status still saying "syncing" becomes "running": a stop may have
      // begun meanwhile.
      int32_t expected = kLinkSyncing;
      __atomic_compare_exchange_n(&link->status, &expected, int32_t(kLinkRunning), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE);
    }
    return kReceiveByte;
  }
  if (aPacket_AddByte(link->partial, byte) != aErrNone || (link->partial->address & 1)) {
    syncStart(link);
    return kReceiveByte;
  }
  if (!aPacket_IsComplete(link->partial)) return kReceiveByte;
  handlePacket(link);
  return kReceivePacket;
}
