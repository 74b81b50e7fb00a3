/* The two threads of a link: the receive thread turns stream bytes into packets
 * (resynchronising and answering heartbeats on the way), the send thread writes
 * queued packets; and the thread handles that can be joined with a time bound. */
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "aTime.h"
#include "internal/aLinkInternal.h"
#include "internal/aPacketInternal.h"
#include "internal/aPacketLogInternal.h"
#include "internal/aStreamInternal.h"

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
    if (aPacketFifo_Put(loadShared(link->inFifo), p) != aErrNone)
      setStatus(link, kLinkQueueError);
    else if (loadShared(link->readersWanted) > 0)
      aLink_Handoff(link);
  }
  aPacket_Reset(p);
}

/* While syncing, fresh requests go out after this much silence. A transport that
 * answers "no data" without waiting (a serial port between the bytes of a frame)
 * must not restart the sync at every byte. */
constexpr uint32_t kSyncRepeatMs = 100;
/* A caller's stream whose reads never wait is asked again only after a short
 * sleep once it has been idle for a while, so that an idle link does not spin a
 * core. The library's own transports wait in the read instead. */
constexpr uint32_t kQuickIdleReads = 64;
constexpr uint32_t kLongIdleReads = 1000;
/* The receive thread leaves the stream to callers for this long after the last
 * one read it, so that back-to-back requests never find it reading. */
constexpr uint32_t kCallerGraceMs = 10;

/* Whether callers read the stream now, or did a moment ago. */
bool callersRead(aLink* link) {
  if (!loadShared(link->callerIO)) return false;
  if (loadShared(link->readersWanted) > 0) return true;
  return aTime_GetMSTicks() - loadShared(link->lastCallerRead) < kCallerGraceMs;
}

/* Whether bytes the receive thread has begun on are there to read now: a
 * waiting caller gets them queued at once instead of after a pause. */
bool bytesWaiting(aLink* link) {
  std::unique_lock<std::mutex> r(link->reading, std::try_to_lock);
  return r.owns_lock() && aStream_Wait(link->stream, 0) == aErrNone;
}

}  // namespace

namespace {

/* A sync asked for from outside sent its requests already: the machine now
 * waits for the first answer byte, and the silence since counts from here. */
void takeSyncRequest(aLink* link, uint32_t now) {
  if (!__atomic_exchange_n(&link->syncRequested, uint8_t(0), __ATOMIC_ACQ_REL)) return;
  aPacket_Reset(link->partial);
  link->syncState = kSyncStateByte1;
  link->lastHeard = now;
}

/* A moment without bytes: after a failure it starts the resync, and a sync
 * that has heard nothing for a while sends its requests again. */
void idleStep(aLink* link, uint32_t now) {
  takeSyncRequest(link, now);
  const linkStatus status = statusOf(link);
  if (status == kLinkIOError || (status == kLinkSyncing && now - link->lastHeard >= kSyncRepeatMs)) {
    syncStart(link);
    link->lastHeard = now;
  }
}

/* The receive thread's wait for an idle stream, on streams with a descriptor
 * watch. It holds no lock while it waits, so that a caller coming to read takes
 * the stream at once; the caller's signal ends the wait, and the reply then
 * wakes the caller alone instead of this thread and then the caller. */
constexpr uint32_t kWatchSliceMs = 100; /* a stop is seen within one, also unsignalled */

enum aWatchOutcome { kWatchBytes, kWatchStepAside, kWatchSilence };

aWatchOutcome watchIdleStream(aLink* link) {
  const uint32_t visits = __atomic_load_n(&link->readerVisits, __ATOMIC_SEQ_CST);
  {
    // Bytes the stream holds already are the reader's to see, under its lock.
    std::unique_lock<std::mutex> r(link->reading, std::try_to_lock);
    if (!r.owns_lock()) return kWatchStepAside;
    if (aStream_Wait(link->stream, 0) != aErrNotReady) return kWatchBytes;
    // No bytes now is the moment a failed link starts its resync: callers that
    // come and go may cut every wait below short.
    idleStep(link, aTime_GetMSTicks());
  }
  __atomic_store_n(&link->receiveWatching, uint8_t(1), __ATOMIC_SEQ_CST);
  // A caller that came since the look above may have left bytes in the stream's
  // buffers: the descriptor alone would not show them.
  aErr seen = aErrCancel;
  if (__atomic_load_n(&link->readersWanted, __ATOMIC_SEQ_CST) == 0 &&
      __atomic_load_n(&link->readerVisits, __ATOMIC_SEQ_CST) == visits && loadShared(link->running))
    seen = aStream_Watch(link->stream, kWatchSliceMs, loadShared(link->wakeFd));
  __atomic_store_n(&link->receiveWatching, uint8_t(0), __ATOMIC_SEQ_CST);
  if (seen == aErrCancel) {
    uint64_t signals;
    (void)!::read(loadShared(link->wakeFd), &signals, sizeof signals);
    return kWatchStepAside;
  }
  return seen == aErrNotReady ? kWatchSilence : kWatchBytes;
}

}  // namespace

aReceiveStep aLink_ReceiveStep(aLink* link) {
  uint8_t byte = 0;
  linkStatus status = statusOf(link);
  uint32_t before = aTime_GetMSTicks();
  // After a failure the first moment without bytes starts the resync. A stream
  // that waits in its reads would otherwise never show that moment while the
  // device keeps answering requests.
  aErr err = status == kLinkIOError && loadShared(link->callerIO) && aStream_Wait(link->stream, 0) == aErrNotReady
                 ? aErrNotReady
                 : aStream_Read(link->stream, &byte, 1);
  uint32_t now = aTime_GetMSTicks();
  // A read cut short (a stop) brought nothing, like one whose time ran out.
  if (err == aErrNotReady || err == aErrCancel) {
    idleStep(link, now);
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

void* sInPipeProcess(void* arg) {
  aLink* link = static_cast<aLink*>(arg);
  {
    std::lock_guard<std::mutex> r(link->reading);
    link->syncState = kSyncStateIdle;
    link->syncByte = 1;
    link->lastHeard = aTime_GetMSTicks();
    link->quickIdle = 0;
  }
  storeShared(link->inRunning, uint8_t(1));
  setStatus(link, kLinkRunning);

  const bool watch = loadShared(link->wakeFd) >= 0 && loadShared(link->callerIO) && aStream_CanWatch(link->stream);
  while (loadShared(link->running)) {
    if (callersRead(link) && !bytesWaiting(link)) {
      // A caller reads (or will again in a moment): stay away from the stream,
      // and let a waiting caller take it over, also in the middle of a packet.
      // The slice keeps a stop noticed and the grace re-checked.
      if (loadShared(link->readersWanted) > 0) aLink_Handoff(link);
      std::unique_lock<std::mutex> g(link->parked);
      link->unpark.wait_for(g, std::chrono::milliseconds(kCallerGraceMs));
      continue;
    }
    if (watch) {
      const aWatchOutcome seen = watchIdleStream(link);
      if (seen == kWatchStepAside) continue;
      // A caller that took the stream meanwhile reads the bytes itself; and
      // bytes it took leave nothing for a read that would then wait.
      std::unique_lock<std::mutex> r(link->reading, std::try_to_lock);
      if (!r.owns_lock()) continue;
      if (seen == kWatchSilence) {
        idleStep(link, aTime_GetMSTicks());
        continue;
      }
      if (aStream_Wait(link->stream, 0) == aErrNotReady) continue;
      if (aLink_ReceiveStep(link) == kReceiveFailed) {
        r.unlock();
        aTime_MSSleep(100);
      }
      continue;
    }
    aReceiveStep step;
    uint32_t quickIdle;
    {
      std::lock_guard<std::mutex> r(link->reading);
      step = aLink_ReceiveStep(link);
      quickIdle = link->quickIdle;
    }
    if (step == kReceiveFailed)
      aTime_MSSleep(100);
    else if (step == kReceiveIdle && quickIdle > kQuickIdleReads)
      aTime_MSSleep(quickIdle > kLongIdleReads ? 5 : 1);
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

/* Takes every packet, counting it as taken under the FIFO's lock: a caller that
 * finds the FIFO empty then also sees the packet the send thread holds. */
uint8_t takeCounted(const aPacket*, void* arg) {
  __atomic_add_fetch(&static_cast<aLink*>(arg)->sendTaken, 1u, __ATOMIC_ACQ_REL);
  return 1;
}

}  // namespace

bool aLink_WritePacketLogged(aLink* link, const aPacket* packet) {
  uint8_t bytes[aPACKET_MAXWIRE];
  uint32_t n = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &n) != aErrNone) return false;
  aStream_Write(link->stream, bytes, n);
  logPacket(link, aPACKETLOG_OUT, packet);
  return true;
}

void* sOutPipeProcess(void* arg) {
  aLink* link = static_cast<aLink*>(arg);
  storeShared(link->outRunning, uint8_t(1));
  uint8_t pool[kPoolSize];

  while (loadShared(link->running)) {
    aPacket* first = nullptr;
    for (uint32_t waited = 0; !first && waited < kSendWaitMs && loadShared(link->running); waited += kSendSliceMs) {
      first = aPacketFifo_AwaitFirst(loadShared(link->outFifo), takeCounted, link, kSendSliceMs);
      // No FIFO at all (a reset that found no stream): wait instead of spinning.
      if (!first && loadShared(link->outFifo) == 0) aTime_MSSleep(kSendSliceMs);
    }
    if (!first) continue;

    std::lock_guard<std::mutex> w(link->writing);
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
    __atomic_sub_fetch(&link->sendTaken, 1u, __ATOMIC_ACQ_REL);
  }

  // On the way out everything still queued goes to the device, the stop's route
  // packet included.
  std::lock_guard<std::mutex> w(link->writing);
  for (aPacket* p; (p = aPacketFifo_Get(loadShared(link->outFifo))) != nullptr;) {
    writePacket(link, p);
    aPacket_Destroy(&p);
  }
  return nullptr;
}
