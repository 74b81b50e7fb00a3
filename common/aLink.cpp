/* The link engine's life cycle (init, start, stop, release) and the exported
 * packet operations on link ids. The two link threads are in aLink_Threads.cpp,
 * the table in aLinkTable.cpp. */
#include "internal/aLinkInternal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "aTime.h"
#include "internal/aPacketInternal.h"
#include "internal/aPacketLogInternal.h"
#include "internal/aStreamInternal.h"

namespace {

aErr queueRoute(aLink* link, uint8_t value) {
  aPacket* p = aPacket_CreateWithData(cmdFORCEROUTE, 1, &value);
  if (!p) return aErrMemory;
  aErr err = aPacketFifo_Put(loadShared(link->outFifo), p);
  aPacket_Destroy(&p);
  return err;
}

/* The record of a live link, held for the whole call: a destroy meanwhile
 * leaves it readable (its FIFO handles then name nothing). */
LinkRecordRef linkOf(int32_t id) {
  LinkRecordRef link = sLookupLinkByID(id);
  return (link && loadShared(link->check) == aLINK_CHECK) ? link : nullptr;
}

uint64_t inFifoOf(const LinkRecordRef& link) { return loadShared(link->inFifo); }

bool linkUp(aLink* link) { return loadShared(link->running) && statusOf(link) == kLinkRunning; }

uint8_t takeAny(const aPacket*, void*) { return 1; }

/* Destroys the FIFO a field names; the field reads 0 from then on. */
aErr takeFifo(uint64_t& field) {
  uint64_t handle = __atomic_exchange_n(&field, uint64_t(0), __ATOMIC_ACQ_REL);
  return handle ? aPacketFifo_Destroy(&handle) : aErrNotFound;
}

}  // namespace

/* ---- engine */

int32_t aLink_Init(int32_t id, aStream* stream) {
  LinkRecordRef link = sLookupLinkByID(id);
  if (!link) return 0;
  aLink_InitRecord(link.get(), id, stream);
  return id;
}

void aLink_InitRecord(aLink* link, int32_t id, aStream* stream) {
  std::lock_guard<std::recursive_mutex> life(link->lifecycle);
  // The two locks live as long as the record: callers may hold a reference to
  // them across a reset.
  if (!link->userFilterSema) {
    char name[64];
    snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->userFilterSema = aMutex_Create(name);
  }
  if (!link->logSema) {
    char name[48];
    snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
    link->logSema = aMutex_Create(name);
  }
  aLink_SetUserFilter(link, nullptr, nullptr);
  if (link->logSema) aMutex_Lock(link->logSema);
  aPacketLog_Destroy(&link->packetLog);
  link->logSize = 0;
  if (link->logSema) aMutex_Unlock(link->logSema);

  link->id = id;
  storeShared(link->running, uint8_t(0));
  {
    // Callers leave the stream before it changes.
    aReaderHold r(link->reading);
    std::lock_guard<std::mutex> w(link->writing);
    link->stream = stream;
    aPacket_Destroy(&link->partial);
    link->partial = aPacket_Create();
    link->syncState = kSyncStateIdle;
    link->syncByte = 0;
    storeShared(link->receive, uint8_t(aLink_ReceiveStrategyFor(stream)));
    storeShared(link->sendTaken, 0u);
    storeShared(link->syncRequested, uint8_t(0));
  }
  setStatus(link, stream ? kLinkStopped : kLinkNoStream);
  link->inThread = link->outThread = nullptr;
  // A record initialised before (a reset) gives back what it held.
  takeFifo(link->inFifo);
  takeFifo(link->outFifo);
  storeShared(link->inFifo, aPacketFifo_Create());
  storeShared(link->outFifo, aPacketFifo_Create());
  link->inProc = sInPipeProcess;
  link->outProc = sOutPipeProcess;
  storeShared(link->inRunning, uint8_t(0));
  storeShared(link->outRunning, uint8_t(0));
  storeShared(link->pooled, uint8_t(0));
  storeShared(link->check, uint16_t(aLINK_CHECK));
}

aErr aLink_Start(int32_t id) {
  LinkRecordRef link = sLookupLinkByID(id);
  return link ? aLink_StartRecord(link.get()) : aErrParam;
}

aErr aLink_StartRecord(aLink* link) {
  std::lock_guard<std::recursive_mutex> life(link->lifecycle);
  if (loadShared(link->check) != aLINK_CHECK) return aErrParam;
  if (loadShared(link->running)) return aErrNone;
  // A thread an earlier stop could not end still works on this record: new
  // threads beside it (and a running flag that would let it go on) must wait.
  if (link->inThread || link->outThread) return aErrBusy;

  // Open before running: a caller that sees the link run finds its waits working.
  link->open();
  storeShared(link->running, uint8_t(1));
  setStatus(link, kLinkStarting);
  storeShared(link->inRunning, uint8_t(0));
  storeShared(link->outRunning, uint8_t(0));
  link->inThread = aLink_StartThread(link->inProc, link);
  if (link->inThread) link->outThread = aLink_StartThread(link->outProc, link);
  if (!link->inThread || !link->outThread) {
    // Never leave one thread running that no stop would end.
    storeShared(link->running, uint8_t(0));
    link->close();
    aLink_JoinThreads(link, 5000);
    setStatus(link, kLinkStopped);
    return aErrResource;
  }

  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = loadShared(link->inRunning) && loadShared(link->outRunning) && statusOf(link) == kLinkRunning;
    if (!up) aTime_MSSleep(10);
  }
  if (!up) return aErrIndexRange;
  return queueRoute(link, 1);
}

aErr aLink_Stop(aLink* link) {
  if (!link) return aErrParam;
  std::lock_guard<std::recursive_mutex> life(link->lifecycle);
  linkStatus status = statusOf(link);
  if (status == kLinkStopping || status == kLinkStopped) return aErrNone;
  setStatus(link, kLinkStopping);

  aErr result = aErrNone;
  // By the record: a link being destroyed has already left the table.
  if (link->inThread && link->outThread) result = queueRoute(link, 0);
  if (link->inThread || link->outThread) {
    storeShared(link->running, uint8_t(0));
    // Every wait on the reader ends now: the parked or watching receive
    // thread, and callers waiting for a packet.
    link->close();
    // A read waiting in the transport (a second on USB) ends now.
    aStream_CancelRead(link->stream);
    // A thread that does not end keeps its handle and started flag: the record
    // stays its own.
    // A receive thread that does not end still reads: partial stays its own.
    if (aLink_JoinThreads(link, 5000) || !link->inThread) {
      // A caller reading ends within its wait bound once running is clear.
      aReaderHold r(link->reading);
      aPacket_Reset(link->partial);
    }
    setStatus(link, kLinkStopped);
  }
  return result;
}

bool aLink_Release(aLink* link, aErr* outFifoResult) {
  std::lock_guard<std::recursive_mutex> life(link->lifecycle);
  storeShared(link->check, uint16_t(0));
  aErr r = takeFifo(link->outFifo);
  if (outFifoResult) *outFifoResult = r;
  takeFifo(link->inFifo);
  // A thread the stop could not end gets one more bounded wait; if it still
  // runs, it holds the stream: it stays. The rest of the record goes with the
  // last reference to its entry.
  if (!aLink_JoinThreads(link, 5000)) return false;
  aLink_DropStream(link);
  return true;
}

void aLink_DropStream(aLink* link) {
  aReaderHold r(link->reading);
  std::lock_guard<std::mutex> w(link->writing);
  storeShared(link->receive, uint8_t(kReceiveByThread));
  aStream_Destroy(&link->stream);
}

void aLink_DropQueues(aLink* link) {
  takeFifo(link->outFifo);
  takeFifo(link->inFifo);
}

void aLink_SetUserFilter(aLink* link, aPacketFilter filter, void* ref) {
  if (!link || !link->userFilterSema) return;
  aMutex_Lock(link->userFilterSema);
  link->userFilter = filter;
  link->userFilterRef = ref;
  aMutex_Unlock(link->userFilterSema);
}

aErr aLink_ForceRoute(int32_t id, uint8_t value) {
  LinkRef e = sLookupEntryByID(id);
  if (!e) return aErrNotFound;
  if (!e->link) return aErrParam;
  return queueRoute(e->link, value);
}

void aLink_RequestSync(aLink* link) {
  if (!link) return;
  setStatus(link, kLinkSyncing);
  // The requests go out now: a receive thread may sit in a long read (a second
  // on USB) before it sees the status. Whoever reads next puts the sync machine
  // where the requests leave it; without them the next read starts the sync.
  if (aPacket_QueueSync(loadShared(link->outFifo)) == aErrNone) storeShared(link->syncRequested, uint8_t(1));
}

aReceiveStrategy aLink_ReceiveStrategyFor(const aStream* stream) {
  return aStream_CanWait(stream) ? kReceiveByWaitingCaller : kReceiveByThread;
}

aLIB_BEGIN

/* ---- link specifiers */

linkSpec* aLinkSpec_Create(int32_t type) {
  linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (spec) spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec) {
  linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (copy) memcpy(copy, &spec, sizeof spec);
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  if (!spec || !*spec) return aErrParam;
  free(*spec);
  *spec = nullptr;
  return aErrNone;
}

/* ---- exported packet operations */

linkStatus aLink_GetStatus(int32_t id) {
  LinkRecordRef link = linkOf(id);
  return link ? statusOf(link.get()) : kLinkNoStream;
}

aErr aLink_PutPacket(int32_t id, const aPacket* packet) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  if (aLink_TryDirectWrite(link.get(), packet)) return aErrNone;
  return aPacketFifo_Put(loadShared(link->outFifo), packet);
}

aPacket* aLink_GetPacket(int32_t id) {
  LinkRecordRef link = linkOf(id);
  return link ? aPacketFifo_Get(inFifoOf(link)) : nullptr;
}

aPacket* aLink_GetFirst(int32_t id, aPacketFilter filter, void* ref) {
  LinkRecordRef link = linkOf(id);
  return link ? aPacketFifo_GetFirst(inFifoOf(link), filter, ref) : nullptr;
}

aPacket* aLink_AwaitPacket(int32_t id, uint32_t milliseconds) {
  LinkRecordRef link = linkOf(id);
  if (!link) return nullptr;
  // A caller that may read the stream itself waits as aLink_AwaitFirst does.
  if (receiveStrategyOf(link.get()) == kReceiveByWaitingCaller && linkUp(link.get()))
    return aLink_AwaitReading(link.get(), takeAny, nullptr, milliseconds);
  return aPacketFifo_Await(inFifoOf(link), milliseconds);
}

aPacket* aLink_AwaitFirst(int32_t id, aPacketFilter filter, void* ref, uint32_t milliseconds) {
  LinkRecordRef link = linkOf(id);
  if (!link) return nullptr;
  if (receiveStrategyOf(link.get()) == kReceiveByWaitingCaller)
    return aLink_AwaitReading(link.get(), filter, ref, milliseconds);
  // Elapsed time rather than a deadline, so waits of 2^31 ms and more do not wrap.
  const uint32_t start = aTime_GetMSTicks();
  aPacket* found = nullptr;
  while (!found && loadShared(link->running) && statusOf(link.get()) == kLinkRunning) {
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= milliseconds) break;
    found = aPacketFifo_AwaitFirst(inFifoOf(link), filter, ref, milliseconds - elapsed);
  }
  return found;
}

uint32_t aLink_DrainPackets(int32_t id, aPacketFilter filter, void* ref) {
  LinkRecordRef link = linkOf(id);
  return link ? aPacketFifo_DrainPackets(inFifoOf(link), filter, ref) : 0;
}

aErr aLink_InstallUserPacketFilter(int32_t id, aPacketFilter filter, void* ref) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  aLink_SetUserFilter(link.get(), filter, ref);
  return aErrNone;
}

aErr aLink_EnablePooledPackets(int32_t id, uint8_t pooled) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  storeShared(link->pooled, pooled);
  return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(int32_t id, int32_t bytes) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  if (bytes > aLINK_MAX_LOG_SIZE) return aErrParam;
  aMutex* sema = loadShared(link->logSema);
  if (sema) aMutex_Lock(sema);
  aErr err = aErrNone;
  if (link->packetLog)
    err = aErrBusy;
  else
    link->logSize = bytes < 0 ? 0 : bytes;
  if (sema) aMutex_Unlock(sema);
  return err;
}

aErr aLink_PacketDebug_Enable(int32_t id) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  aMutex* sema = loadShared(link->logSema);
  if (!sema) {
    char name[48];
    snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link.get()));
    sema = aMutex_Create(name);
    if (!sema) return aErrResource;
    aMutex* none = nullptr;
    if (!__atomic_compare_exchange_n(&link->logSema, &none, sema, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      aMutex_Destroy(&sema);  // another caller made it first
      sema = none;
    }
  }
  aMutex_Lock(sema);
  aErr err = aErrNone;
  if (!link->packetLog) {
    if (link->logSize == 0) link->logSize = aLINK_DEFAULT_LOG_SIZE;
    link->packetLog = aPacketLog_Create(static_cast<uint32_t>(link->logSize));
    if (!link->packetLog) err = aErrResource;
  }
  if (link->packetLog) link->packetLog->enabled = 1;
  aMutex_Unlock(sema);
  return err;
}

aErr aLink_PacketDebug_Disable(int32_t id) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  aMutex* sema = loadShared(link->logSema);
  if (!sema) return aErrNotReady;
  aMutex_Lock(sema);
  aErr err = aErrNotReady;
  if (link->packetLog) {
    // A disabled log records nothing more; what it holds can still be read.
    link->packetLog->enabled = 0;
    err = aErrNone;
  }
  aMutex_Unlock(sema);
  return err;
}

aErr aLink_PacketDebug_Write(int32_t id, uint8_t type, uint32_t length, const uint8_t* bytes) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  aMutex* sema = loadShared(link->logSema);
  if (!sema) return aErrNotReady;
  aMutex_Lock(sema);
  aErr err = link->packetLog ? aPacketLog_Put(link->packetLog, type, length, bytes) : aErrNotReady;
  aMutex_Unlock(sema);
  return err;
}

aErr aLink_PacketDebug_Read(int32_t id, uint8_t* type, uint32_t* length, uint8_t* buffer) {
  LinkRecordRef link = linkOf(id);
  if (!link) return aErrParam;
  aMutex* sema = loadShared(link->logSema);
  if (!sema) return aErrNotReady;
  aMutex_Lock(sema);
  aErr err = link->packetLog ? aPacketLog_Get(link->packetLog, type, length, buffer) : aErrNotReady;
  aMutex_Unlock(sema);
  return err;
}

aLIB_END
