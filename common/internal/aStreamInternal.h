/* What the library's own files share about streams: the stream record (callers
 * see only the opaque handle) and the packetized wrapper over any byte stream. */
#ifndef aSTREAM_INTERNAL_H
#define aSTREAM_INTERNAL_H

#include "aStream.h"

#define aSTREAM_CHECK 0x4321
/* Check word of USB and socket stream records. */
#define aUSB_CHECK 0xDEAD

struct aStream {
  aStreamGetProc getProc;
  aStreamPutProc putProc;
  aStreamWriteProc writeProc;
  aStreamDeleteProc deleteProc;
  void* procRef;     /* the transport's record, owned by the stream */
  uint8_t* pushback; /* ring of bytes returned by readers; null until needed */
  uint32_t pushCount;
  uint32_t pushCapacity;
  uint32_t pushRead;
  uint32_t pushWrite;
  uint16_t check; /* aSTREAM_CHECK while valid */
  /* Waits up to the time for a byte to read: aErrNone when one is there (or the
   * next read would fail at once), aErrNotReady when none came. Null for a
   * transport that cannot wait; only the library's own transports set it. */
  aErr (*waitProc)(uint32_t milliseconds, void* ref);
};

aLIB_BEGIN

/* Gives the stream its wait hook (after aStream_Create). */
void aStream_SetWaitProc(aStream* stream, aErr (*waitProc)(uint32_t milliseconds, void* ref));
/* Whether the stream can wait for bytes. */
bool aStream_CanWait(const aStream* stream);
/* Waits up to the time for a byte: aErrNone, aErrNotReady when none came,
 * aErrMode for a stream that cannot wait. Bytes given back by readers count. */
aErr aStream_Wait(aStream* stream, uint32_t milliseconds);

/* Wraps any byte stream in the packetized framing (the serial links' framing
 * over another transport, e.g. in tests). Takes over *raw's transport and nulls
 * *raw, also on failure (then the transport is released). */
aErr aStream_WrapPacketized(aStream** raw, aStream** stream);

aLIB_END

#endif
