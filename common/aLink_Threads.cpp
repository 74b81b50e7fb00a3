/* The two threads of a link: the receive thread turns stream bytes into packets
 * (resynchronising and answering heartbeats on the way) by one of the two
 * receive strategies, the send thread writes queued packets; and the thread
 * handles that can be joined with a time bound. */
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

/* ---- the receive thread */

/* A caller's stream whose reads never wait is asked again only after a short
 * sleep once it has been idle for a while, so that an idle link does not spin a
 * core. The library's own transports wait in the read instead. */
constexpr uint32_t kQuickIdleReads = 64;
constexpr uint32_t kLongIdleReads = 1000;
/* The receive thread leaves the stream to callers for this long after the last
 * one read it, so that back-to-back requests never find it reading. */
constexpr uint32_t kCallerGraceMs = 10;
/* The idle wait on the stream's descriptor is cut into slices: a stop is seen
 * within one, also unsignalled. */
constexpr uint32_t kWatchSliceMs = 100;

/* One read from the stream under the token, and the pause its outcome asks for. */
void readStep(aLink* link) CL_EXCLUDES(link->reading) {
  aReceiveStep step;
  uint32_t quickIdle;
  {
    aReaderHold r(link->reading);
    step = aLink_ReceiveStep(link);
    quickIdle = link->quickIdle;
  }
  if (step == kReceiveFailed)
    aTime_MSSleep(100);
  else if (step == kReceiveIdle && quickIdle > kQuickIdleReads)
    aTime_MSSleep(quickIdle > kLongIdleReads ? 5 : 1);
}

/* kReceiveByThread: the thread alone reads, one byte after the other. */
void receiveByThread(aLink* link) {
  while (loadShared(link->running)) readStep(link);
}

/* Whether bytes the receive thread has begun on are there to read now: a
 * waiting caller gets them queued at once instead of after a pause. */
bool bytesWaiting(aLink* link) CL_EXCLUDES(link->reading) {
  if (!link->tryTake()) return false;
  const bool waiting = aStream_Wait(link->stream, 0) == aErrNone;
  link->release();
  return waiting;
}

enum aWatchOutcome { kWatchBytes, kWatchStepAside, kWatchSilence };

/* The wait for an idle stream on streams with a descriptor watch (the reader's
 * Watching state). It holds no token while it waits, so that a caller coming
 * to read takes the stream at once; the caller's signal ends the wait, and the
 * reply then wakes the caller alone instead of this thread and then the caller. */
aWatchOutcome watchIdleStream(aLink* link) CL_EXCLUDES(link->reading) {
  const uint32_t visits = link->visits();
  // Bytes the stream holds already are the reader's to see, under its token.
  if (!link->tryTake()) return kWatchStepAside;
  if (aStream_Wait(link->stream, 0) != aErrNotReady) {
    link->release();
    return kWatchBytes;
  }
  // No bytes now is the moment a failed link starts its resync: callers that
  // come and go may cut every wait below short.
  aLink_IdleStep(link, aTime_GetMSTicks());
  link->release();
  aErr seen = aErrCancel;
  if (link->beginWatch(visits) && loadShared(link->running))
    seen = aStream_Watch(link->stream, kWatchSliceMs, link->wakeFd());
  link->endWatch();
  if (seen == aErrCancel) {
    link->consumeWake();
    return kWatchStepAside;
  }
  return seen == aErrNotReady ? kWatchSilence : kWatchBytes;
}

/* After a watch: the bytes it saw, read under the token, or the idle step. */
void readWatched(aLink* link, aWatchOutcome seen) CL_EXCLUDES(link->reading) {
  // A caller that took the stream meanwhile reads the bytes itself; and bytes
  // it took leave nothing for a read that would then wait.
  if (!link->tryTake()) return;
  if (seen == kWatchSilence) {
    aLink_IdleStep(link, aTime_GetMSTicks());
    link->release();
    return;
  }
  if (aStream_Wait(link->stream, 0) == aErrNotReady) {
    link->release();
    return;
  }
  const aReceiveStep step = aLink_ReceiveStep(link);
  link->release();
  if (step == kReceiveFailed) aTime_MSSleep(100);
}

/* kReceiveByWaitingCaller: the thread reads while no caller does. */
void receiveByWaitingCaller(aLink* link) {
  const bool watch = link->wakeFd() >= 0 && aStream_CanWatch(link->stream);
  while (loadShared(link->running)) {
    if (link->callersReadWithin(kCallerGraceMs) && !bytesWaiting(link)) {
      // A caller reads (or will again in a moment): stay away from the stream,
      // and let a waiting caller take it over, also in the middle of a packet.
      // The slice keeps a stop noticed and the grace re-checked.
      if (link->callersWaiting() > 0) link->signal();
      link->park(kCallerGraceMs);
      continue;
    }
    if (!watch) {
      readStep(link);
      continue;
    }
    const aWatchOutcome seen = watchIdleStream(link);
    if (seen != kWatchStepAside) readWatched(link, seen);
  }
}

}  // namespace

void* sInPipeProcess(void* arg) {
  aLink* link = static_cast<aLink*>(arg);
  {
    aReaderHold r(link->reading);
    aLink_ResetReceive(link);
  }
  storeShared(link->inRunning, uint8_t(1));
  setStatus(link, kLinkRunning);
  if (receiveStrategyOf(link) == kReceiveByWaitingCaller)
    receiveByWaitingCaller(link);
  else
    receiveByThread(link);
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
    aLink_LogPacket(link, aPACKETLOG_OUT, first);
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
