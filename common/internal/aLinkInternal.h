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

#include <memory>
#include <mutex>

#include "aLink.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "internal/aLinkReader.h"
#include "internal/aTransport.h"

#define aLINK_CHECK 0xCEED

typedef void* (*aLinkThreadProc)(void* link);

/* How a link's stream is read, picked from the stream's abilities when the
 * link is initialised (aLink_ReceiveStrategyFor). */
enum aReceiveStrategy : uint8_t {
  /* Only the receive thread reads the stream; callers wait on the incoming
   * queue and every put goes through the outgoing one. For streams that cannot
   * wait for bytes. */
  kReceiveByThread = 0,
  /* A caller awaiting a reply takes the reader token and reads the stream on
   * its own thread while no one else does, and writes its packet directly when
   * nothing is queued; the receive thread reads while no caller does. For
   * streams that can wait for bytes. Each hand-off to a link thread costs a
   * wake-up, most of a round trip's time. */
  kReceiveByWaitingCaller = 1,
};

/* The per-link record. Fields marked shared are read and written atomically by
 * the two link threads and by callers. The reader token and its events (who
 * reads the stream) are the base class: link->reading is the token. */
struct aLink : aLinkReader {
  uint16_t check; /* shared: aLINK_CHECK once initialised */
  int32_t id;
  uint8_t running;                         /* shared: the threads are meant to run */
  int32_t status;                          /* shared: linkStatus */
  uint64_t inFifo;                         /* shared: 0 while the link has none (torn down, reset) */
  aPacket* partial CL_GUARDED_BY(reading); /* packet being assembled by the reader */
  uint64_t outFifo;                        /* shared */
  void* inThread;                          /* thread handles while the threads exist */
  void* outThread;
  aLinkThreadProc inProc;
  aLinkThreadProc outProc;
  uint8_t inRunning; /* shared: set by each thread once started */
  uint8_t outRunning;
  aStream* stream;                          /* owned by the link */
  int32_t syncState CL_GUARDED_BY(reading); /* aSyncState */
  uint8_t syncByte CL_GUARDED_BY(reading);
  aPacketLog* packetLog;
  int32_t logSize;
  aMutex* logSema; /* guards packetLog and logSize; lives as long as the record */
  aPacketFilter userFilter;
  void* userFilterRef;
  aMutex* userFilterSema; /* lives as long as the record */
  uint8_t pooled;         /* shared: gather queued packets into one write */
  uint8_t receive;        /* shared: aReceiveStrategy, set by init */
  /* Held by whoever writes the stream: the send thread or a caller writing its
   * packet directly. A caller writes directly only when nothing is queued and
   * the send thread holds no taken packet (sendTaken, counted under the
   * outgoing FIFO's lock as the packet leaves it), so order is kept. */
  std::mutex writing;
  uint32_t sendTaken;                        /* shared */
  uint32_t lastHeard CL_GUARDED_BY(reading); /* last byte or sync request, for the sync repeat */
  uint32_t quickIdle CL_GUARDED_BY(reading); /* "no data" answers in a row without a wait */
  /* A sync asked for from outside whose requests are already queued: the next
   * reader of the stream puts the sync machine where they leave it. */
  uint8_t syncRequested; /* shared */
  /* Serialises what changes threads, stream and FIFOs (init, start, stop,
   * reset, tear-down). Recursive: a reset starts the link it stopped. */
  std::recursive_mutex lifecycle;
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
inline aReceiveStrategy receiveStrategyOf(aLink* link) {
  return static_cast<aReceiveStrategy>(loadShared(link->receive));
}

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

/* The strategy the stream's abilities call for. */
aReceiveStrategy aLink_ReceiveStrategyFor(const aStream* stream);

/* ---- reading and writing the stream (aLink_Receive.cpp), shared by the
 * receive thread and callers reading on their own thread */

/* Outcome of one read from the stream, after parsing the byte. */
enum aReceiveStep { kReceiveIdle, kReceiveByte, kReceivePacket, kReceiveFailed };
/* One byte from the stream through the sync machine and packet assembly;
 * a complete packet goes through the user filter, the heartbeat answer and the
 * incoming queue, and wakes waiting callers. */
aReceiveStep aLink_ReceiveStep(aLink* link) CL_REQUIRES(link->reading);
/* A moment without bytes: after a failure it starts the resync, and a sync
 * that has heard nothing for a while sends its requests again. */
void aLink_IdleStep(aLink* link, uint32_t now) CL_REQUIRES(link->reading);
/* Puts the sync machine and parse state where a new reader starts. */
void aLink_ResetReceive(aLink* link) CL_REQUIRES(link->reading);
/* Logs a packet in the link's packet log, when one is on. */
void aLink_LogPacket(aLink* link, uint8_t type, const aPacket* packet);
/* Writes a packet's wire bytes and logs it as outgoing; link->writing held.
 * False (nothing written) for a packet that has no wire form. */
bool aLink_WritePacketLogged(aLink* link, const aPacket* packet);

/* ---- callers' own I/O (aLink_CallerIO.cpp), with kReceiveByWaitingCaller */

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

#endif
