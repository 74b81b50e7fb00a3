/* The two threads of a link: the receive thread turns stream bytes into packets
 * (resynchronising and answering heartbeats on the way), the send thread writes
 * queued packets; and the thread handles that can be joined with a time bound. */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "aTime.h"
#include "internal/aLinkInternal.h"
#include "internal/aPacketInternal.h"
#include "internal/aPacketLogInternal.h"

namespace {

/* ---- threads: a thread handle that can be joined with a time bound */

struct LinkThread {
  std::thread thread;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
};

}  // namespace

void* aLink_StartThread(aLinkThreadProc proc, aLink* link) {
  LinkThread* t = new (std::nothrow) LinkThread;
  if (!t) return nullptr;
  try {
    t->thread = std::thread([t, proc, link] {
      proc(link);
      std::lock_guard<std::mutex> g(t->lock);
      t->done = true;
      t->ended.notify_all();
    });
  } catch (...) {
    delete t;
    return nullptr;
  }
  return t;
}

namespace {

/* Waits up to the bound for the thread to end. An ended thread is joined, freed
 * and its handle cleared; one that is still running keeps its handle (and false
 * is answered), so that a later wait can still collect it. */
bool joinThread(void** handle, uint32_t milliseconds) {
  LinkThread* t = static_cast<LinkThread*>(*handle);
  if (!t) return true;
  bool ended;
  {
    std::unique_lock<std::mutex> g(t->lock);
    ended = t->ended.wait_for(g, std::chrono::milliseconds(milliseconds), [t] { return t->done; });
  }
  if (!ended) return false;
  t->thread.join();
  delete t;
  *handle = nullptr;
  return true;
}

}  // namespace

bool aLink_JoinThreads(aLink* link, uint32_t milliseconds) {
  if (joinThread(&link->inThread, milliseconds)) storeShared(link->inRunning, uint8_t(0));
  if (joinThread(&link->outThread, milliseconds)) storeShared(link->outRunning, uint8_t(0));
  return !link->inThread && !link->outThread;
}

namespace {

/* ---- the packet log */

void logPacket(aLink* link, uint8_t type, const aPacket* packet) {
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

/* ---- the receive thread */

void syncStart(aLink* link) {
  setStatus(link, kLinkSyncing);
  aPacket_SyncStart(&link->syncState, link->partial, loadShared(link->outFifo));
}

void handlePacket(aLink* link) {
  aPacket* p = link->partial;
  logPacket(link, aPACKETLOG_IN, p);
  uint8_t taken = 0;
  aMutex_Lock(link->userFilterSema);
  if (link->userFilter) taken = link->userFilter(p, link->userFilterRef);
  aMutex_Unlock(link->userFilterSema);
  if (!taken && !aPacket_HandleHeartbeat(p, loadShared(link->outFifo))) {
    if (aPacketFifo_Put(loadShared(link->inFifo), p) != aErrNone) setStatus(link, kLinkQueueError);
  }
  aPacket_Reset(p);
}

/* While syncing, fresh requests go out after this much silence. A transport that
 * answers "no data" without waiting (a serial port between the bytes of a frame)
 * must not restart the sync at every byte. */
constexpr uint32_t kSyncRepeatMs = 100;
/* A transport whose reads never wait is asked again only after a short sleep once
 * it has been idle for a while, so that an idle link does not spin a core. */
constexpr uint32_t kQuickIdleReads = 64;
constexpr uint32_t kLongIdleReads = 1000;

}  // namespace

void* sInPipeProcess(void* arg) {
  aLink* link = static_cast<aLink*>(arg);
  link->syncState = kSyncStateIdle;
  link->syncByte = 1;
  storeShared(link->inRunning, uint8_t(1));
  setStatus(link, kLinkRunning);
  uint32_t lastHeard = aTime_GetMSTicks();
  uint32_t quickIdle = 0;

  while (loadShared(link->running)) {
    uint8_t byte = 0;
    uint32_t before = aTime_GetMSTicks();
    aErr err = aStream_Read(link->stream, &byte, 1);
    uint32_t now = aTime_GetMSTicks();
    linkStatus status = statusOf(link);
    if (err == aErrNotReady) {
      if (status == kLinkIOError || (status == kLinkSyncing && now - lastHeard >= kSyncRepeatMs)) {
        syncStart(link);
        lastHeard = now;
      }
      quickIdle = now - before < 1 ? quickIdle + 1 : 0;
      if (quickIdle > kQuickIdleReads) aTime_MSSleep(quickIdle > kLongIdleReads ? 5 : 1);
      continue;
    }
    quickIdle = 0;
    if (err != aErrNone) {
      setStatus(link, kLinkIOError);
      aTime_MSSleep(100);
      continue;
    }
    lastHeard = now;
    if (status == kLinkSyncing) {
      if (aPacket_SyncByte(&link->syncState, &link->syncByte, byte, link->partial, loadShared(link->outFifo)) == aSyncDone) {
        // Only a status still saying "syncing" becomes "running": a stop may have
        // begun meanwhile.
        int32_t expected = kLinkSyncing;
        __atomic_compare_exchange_n(&link->status, &expected, int32_t(kLinkRunning), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
      }
      continue;
    }
    if (aPacket_AddByte(link->partial, byte) != aErrNone || (link->partial->address & 1)) {
      syncStart(link);
      continue;
    }
    if (aPacket_IsComplete(link->partial)) handlePacket(link);
  }
  return nullptr;
}

namespace {

/* ---- the send thread */

constexpr uint32_t kPoolSize = 4096;
constexpr uint32_t kPoolFull = kPoolSize - aPACKET_MAXWIRE; /* past this another packet might not fit */
constexpr uint32_t kSendWaitMs = 1000;
/* The wait for packets is cut into slices so that a stop is seen within one. */
constexpr uint32_t kSendSliceMs = 100;

void writePacket(aLink* link, const aPacket* p) {
  uint8_t bytes[aPACKET_MAXWIRE];
  uint32_t n = 0;
  if (aPacket_GetBytes(p, bytes, sizeof bytes, &n) == aErrNone) aStream_Write(link->stream, bytes, n);
}

}  // namespace

void* sOutPipeProcess(void* arg) {
  aLink* link = static_cast<aLink*>(arg);
  storeShared(link->outRunning, uint8_t(1));
  uint8_t pool[kPoolSize];

  while (loadShared(link->running)) {
    aPacket* first = nullptr;
    for (uint32_t waited = 0; !first && waited < kSendWaitMs && loadShared(link->running);
         waited += kSendSliceMs) {
      first = aPacketFifo_Await(loadShared(link->outFifo), kSendSliceMs);
      // No FIFO at all (a reset that found no stream): wait instead of spinning.
      if (!first && loadShared(link->outFifo) == 0) aTime_MSSleep(kSendSliceMs);
    }
    if (!first) continue;

    if (loadShared(link->pooled)) {
      uint32_t used = 0;
      aPacket_GetBytes(first, pool, kPoolSize, &used);
      while (used <= kPoolFull) {
        aPacket* next = aPacketFifo_Get(loadShared(link->outFifo));
        if (!next) break;
        uint32_t n = 0;
        if (aPacket_GetBytes(next, pool + used, kPoolSize - used, &n) == aErrNone) used += n;
        aPacket_Destroy(&next);
      }
      aStream_Write(link->stream, pool, used);
    } else {
      writePacket(link, first);
    }
    logPacket(link, aPACKETLOG_OUT, first);
    aPacket_Destroy(&first);
  }

  // On the way out everything still queued goes to the device, the stop's route
  // packet included.
  for (aPacket* p; (p = aPacketFifo_Get(loadShared(link->outFifo))) != nullptr;) {
    writePacket(link, p);
    aPacket_Destroy(&p);
  }
  return nullptr;
}
