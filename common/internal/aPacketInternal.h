/* The receive side's sync machine and heartbeat answer, which a link's receive
 * thread runs over the packet record. */
#ifndef aPACKET_INTERNAL_H
#define aPACKET_INTERNAL_H

#include "aPacket.h"

/* Receive-side sync states (kept by the link as its syncState). */
typedef enum {
  kSyncStateIdle = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5
} aSyncState;

/* What a byte fed to the sync machine leaves the link in. */
typedef enum {
  aSyncPending = 0, /* still syncing: the status stays kLinkSyncing */
  aSyncDone = 1     /* two zero-length packets from one even address: status kLinkRunning */
} aSyncOutcome;

aLIB_BEGIN

/* Receive side of a link, called by the link engine's receive thread.
 *
 * aPacket_SyncStart (syncStart): the caller sets its status to kLinkSyncing
 * first; the state goes to kSyncStateStart, partial is reset, cmdSYNC is put six
 * times into outFifo and the state becomes kSyncStateByte1 when the sixth put
 * succeeded. Answers the result of the last put.
 *
 * aPacket_QueueSync: the six cmdSYNC puts alone (a sync asked for from
 * outside sends them at once); answers the result of the last put.
 *
 * aPacket_SyncByte: one byte received while the status is kLinkSyncing; runs
 * syncStart itself where the machine asks for it. On aSyncDone the caller sets
 * its status to kLinkRunning.
 *
 * aPacket_HandleHeartbeat (sHandleHBBackChannel): true when packet is a
 * heartbeat (size 2, command 0); its reply A, 2, 0, b + 2 is then put into
 * outFifo and the caller drops the packet. */
aErr aPacket_SyncStart(int32_t* syncState, aPacket* partial, uint64_t outFifo);
aErr aPacket_QueueSync(uint64_t outFifo);
aSyncOutcome aPacket_SyncByte(int32_t* syncState, uint8_t* syncByte, uint8_t byte, aPacket* partial, uint64_t outFifo);
bool aPacket_HandleHeartbeat(const aPacket* packet, uint64_t outFifo);

aLIB_END

#endif
