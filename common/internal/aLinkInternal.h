/* What the library's own files share about links: the per-link record, the
 * process-wide link table and the engine calls the create, reset and destroy
 * operations (and the sharing server) are built from. C++ only.
 *
 * Lifetime. Table entries are shared: a lookup answers a reference that keeps
 * the entry and its record alive for as long as the caller holds it, also when
 * the last holder destroys the link meanwhile. A destroyed record keeps its
 * memory and locks until the last reference goes; its check word is cleared and
 * its FIFO handles are 0, so calls on it answer as for an unknown id. */
#ifndef aLINK_INTERNAL_H
#define aLINK_INTERNAL_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include "aLink.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "internal/aTransport.h"

#define aLINK_CHECK 0xCEED

typedef void* (*aLinkThreadProc)(void* link);

/* The per-link record. Fields marked shared are read and written atomically by
 * the two link threads and by callers. */
struct aLink {
  uint16_t check; /* shared: aLINK_CHECK once initialised */
  int32_t id;
  uint8_t running;  /* shared: the threads are meant to run */
  int32_t status;   /* shared: linkStatus */
  uint64_t inFifo;  /* shared: 0 while the link has none (torn down, reset) */
  aPacket* partial; /* packet being assembled by the receive thread */
  uint64_t outFifo; /* shared */
  void* inThread;   /* thread handles while the threads exist */
  void* outThread;
  aLinkThreadProc inProc;
  aLinkThreadProc outProc;
  uint8_t inRunning; /* shared: set by each thread once started */
  uint8_t outRunning;
  aStream* stream;   /* owned by the link */
  int32_t syncState; /* aSyncState */
  uint8_t syncByte;
  aPacketLog* packetLog;
  int32_t logSize;
  aMutex* logSema; /* guards packetLog and logSize; lives as long as the record */
  aPacketFilter userFilter;
  void* userFilterRef;
  aMutex* userFilterSema; /* lives as long as the record */
  uint8_t pooled;         /* shared: gather queued packets into one write */
  /* Callers may write and read the stream themselves (a stream that can wait
   * for bytes: the library's own transports). Set by init. */
  uint8_t callerIO; /* shared */
  /* Held by whoever writes the stream: the send thread or a caller writing its
   * packet directly. A caller writes directly only when nothing is queued and
   * the send thread holds no taken packet (sendTaken, counted under the
   * outgoing FIFO's lock as the packet leaves it), so order is kept. */
  std::mutex writing;
  uint32_t sendTaken; /* shared */
  /* Held by whoever reads and parses the stream (partial, sync state,
   * lastHeard): the receive thread, or a caller waiting for a reply. While
   * callers want to read, and for a short while after the last one read, the
   * receive thread stays out of their way. */
  std::mutex reading;
  int32_t readersWanted;   /* shared: callers waiting in an await */
  uint32_t lastCallerRead; /* shared: tick at which a caller last stopped reading */
  uint32_t lastHeard;      /* last byte or sync request, for the sync repeat */
  uint32_t quickIdle;      /* "no data" answers in a row without a wait */
  std::mutex parked;
  std::condition_variable unpark; /* the receive thread waits here while callers read */
  /* Waiting callers that do not read wait here for a packet or a free stream;
   * handoffs (under parked) counts the events. */
  std::condition_variable handoff;
  uint64_t handoffs;
  /* While the stream is idle the receive thread waits for it without holding
   * reading (receiveWatching set), on a stream with a descriptor watch; wakeFd,
   * an eventfd, cuts that wait short. A caller coming to read signals it, so
   * that the receive thread steps aside before the reply arrives and the reply
   * wakes the caller alone. readerVisits counts callers that came to read.
   * wakeFd lives as long as the record; -1 without one. */
  uint8_t receiveWatching; /* shared */
  uint32_t readerVisits;   /* shared */
  /* A sync asked for from outside whose requests are already queued: the next
   * reader of the stream puts the sync machine where they leave it. */
  uint8_t syncRequested; /* shared */
  int wakeFd = -1;
  /* Serialises what changes threads, stream and FIFOs (init, start, stop,
   * reset, tear-down). Recursive: a reset starts the link it stopped. */
  std::recursive_mutex lifecycle;

  ~aLink();
};

/* Atomic access to the record's shared fields. */
template <typename T>
T loadShared(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
void storeShared(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

inline linkStatus statusOf(aLink* link) { return static_cast<linkStatus>(loadShared(link->status)); }
inline void setStatus(aLink* link, linkStatus status) { storeShared(link->status, static_cast<int32_t>(status)); }

/* One entry of the link table. */
struct linkEntry {
  int32_t id;
  int32_t linkedDeviceId; /* a sharing server's own client link: the device link behind it */
  void* server;           /* sharing server attached to this device link, or null */
  int32_t ident0;
  int32_t ident1;
  int32_t ident2;
  int32_t type;      /* linkType */
  int16_t use_count; /* changed under the table mutex */
  aLink* link;
  /* How the link was reached: the transport row and the specifier it opened,
   * so that a reset reopens the same place for every transport. */
  const aTransport* transport;
  linkSpec spec;

  linkEntry();
  ~linkEntry();
  linkEntry(const linkEntry&) = delete;
  linkEntry& operator=(const linkEntry&) = delete;
};

typedef std::shared_ptr<linkEntry> LinkRef;
/* A record reference that keeps its entry alive. */
typedef std::shared_ptr<aLink> LinkRecordRef;

/* ---- the table */

/* New entry with a zeroed record and no holder; 0 without memory. It records
 * no transport: a reset cannot open its stream again. */
int32_t sCreate(int32_t ident0, int32_t ident1, int32_t type);
int32_t sCreate2(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type);
/* The same, recording the transport row and specifier a reset reopens. */
int32_t sCreateFromSpec(const aTransport* transport, const linkSpec* spec);
LinkRef sLookupEntryByID(int32_t id);
LinkRecordRef sLookupLinkByID(int32_t id);
/* The newest entry with ident0 and type. */
LinkRef sLookupEntryByIdent(int32_t ident0, int32_t type);
LinkRef sLookupEntryByIdents(int32_t ident0, int32_t ident1, int32_t ident2);
/* Takes the entry out of the table (it lives on while referenced). */
LinkRef sExtractEntry(int32_t id);
/* Answers the new count. */
int16_t sChangeUseCount(const LinkRef& entry, int16_t delta);
/* Looked up and changed under one hold of the table mutex, so that a create
 * sharing a link and the destroy of its last holder cannot cross. sAddHolder:
 * the newest entry of (ident0, type) gets one more holder and its id is
 * answered; 0 without one, -1 (and no holder) when it is served and
 * refuseServed is set. sRemoveHolder: one holder less; the entry is taken out
 * of the table and answered when none is left; *found tells whether the id was
 * in the table. */
int32_t sAddHolder(int32_t ident0, int32_t type, bool refuseServed);
LinkRef sRemoveHolder(int32_t id, bool* found);
/* An entry whose record a thread that would not end still uses is never freed. */
void sAbandonEntry(const LinkRef& entry);

/* ---- the engine */

/* A link to the device the specifier names, over the transport's row: shared
 * when the row allows it and one exists, else made, started (and synced where
 * the row asks). id, or 0 when it cannot be made. */
int32_t aLink_CreateFromSpec(const aTransport* transport, const linkSpec& spec);

/* Fills the record for the stream (also again after a reset): new FIFOs, no
 * user filter, no packet log, pooled writes off. id, or 0 without an entry. */
int32_t aLink_Init(int32_t id, aStream* stream);
/* The same on a record the caller holds (a reset racing the last destroy
 * finishes on the record the destroy then tears down). */
void aLink_InitRecord(aLink* link, int32_t id, aStream* stream);
/* aErrBusy while a thread an earlier stop could not end still runs. */
aErr aLink_Start(int32_t id);
aErr aLink_StartRecord(aLink* link);
aErr aLink_Stop(aLink* link);
aErr aLink_ForceRoute(int32_t id, uint8_t value);
/* Resynchronises the link (status kLinkSyncing): the sync requests go out at
 * once, not when the receive thread's read next ends. */
void aLink_RequestSync(aLink* link);
/* Releases what aLink_Init made; the link must be stopped. A thread the stop
 * could not end is waited for once more (5 s); if it still runs, the stream
 * stays (it may still use it) and false is answered. */
bool aLink_Release(aLink* link, aErr* outFifoResult);
/* The thread bodies, and their start and bounded join. aLink_StartThread
 * answers a handle for inThread or outThread, null when it cannot start.
 * aLink_JoinThreads collects both threads, each within the bound; one that
 * still runs keeps its handle and started flag, and false is answered. */
void* sInPipeProcess(void* link);
void* sOutPipeProcess(void* link);
void* aLink_StartThread(aLinkThreadProc proc, aLink* link);
bool aLink_JoinThreads(aLink* link, uint32_t milliseconds);
/* Destroys both FIFOs; calls on the link then find none. */
void aLink_DropQueues(aLink* link);
/* Sets (or, with null, clears) the user filter under its lock. */
void aLink_SetUserFilter(aLink* link, aPacketFilter filter, void* ref);
/* Destroys the stream once no caller reads or writes it. */
void aLink_DropStream(aLink* link);

/* ---- callers' own I/O (aLink_CallerIO.cpp) and the receive step it shares */

/* Outcome of one read from the stream, after parsing the byte. */
enum aReceiveStep { kReceiveIdle, kReceiveByte, kReceivePacket, kReceiveFailed };
/* One byte from the stream through the sync machine and packet assembly;
 * a complete packet goes through the user filter, the heartbeat answer and the
 * incoming queue. The caller holds link->reading. */
aReceiveStep aLink_ReceiveStep(aLink* link);
/* Makes the receive thread's idle wait end at once (a caller comes to read,
 * or the link stops). */
void aLink_WakeReceiver(aLink* link);
/* Wakes callers waiting for a packet or for the stream (a packet was queued,
 * or the reader left the stream). */
void aLink_Handoff(aLink* link);
/* Writes the packet on the caller's thread when nothing is queued and no write
 * is running; false (nothing written) when it must be queued instead. */
bool aLink_TryDirectWrite(aLink* link, const aPacket* packet);
/* The wait of aLink_AwaitFirst, reading the stream on the caller's thread while
 * no one else reads it. */
aPacket* aLink_AwaitReading(aLink* link, aPacketFilter filter, void* ref, uint32_t milliseconds);
/* Test seam: when set, an awaiting caller calls it after finding nothing for it
 * in the queue and before it tries to take the stream, the moment in which
 * another reader may queue its packet. Null in normal use. */
extern void (*aLink_AwaitLookedHook)(aLink* link);
/* Writes a packet's wire bytes and logs it as outgoing; link->writing held.
 * False (nothing written) for a packet that has no wire form. */
bool aLink_WritePacketLogged(aLink* link, const aPacket* packet);

#endif
