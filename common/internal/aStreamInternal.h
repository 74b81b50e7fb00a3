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
  /* Waits up to the time for the transport's descriptor to become readable (or
   * to fail), or for wakeFd to become readable: aErrNone, aErrCancel (woken),
   * aErrNotReady. It looks only at the descriptor, never at bytes the transport
   * already holds, so it may run on one thread while another reads. Null for a
   * transport without such a descriptor. */
  aErr (*watchProc)(uint32_t milliseconds, int wakeFd, void* ref);
  /* Ends a read waiting in the transport now (it answers aErrCancel), or the
   * next read when none waits. Any thread. Null for a transport whose reads
   * wait only briefly or are cut short otherwise (a watch). */
  void (*cancelProc)(void* ref);
};

aLIB_BEGIN

/* Gives the stream its wait hook (after aStream_Create). */
void aStream_SetWaitProc(aStream* stream, aErr (*waitProc)(uint32_t milliseconds, void* ref));
/* Gives the stream its descriptor watch (after aStream_Create). */
void aStream_SetWatchProc(aStream* stream, aErr (*watchProc)(uint32_t milliseconds, int wakeFd, void* ref));
/* Gives the stream its read cancel (after aStream_Create). */
void aStream_SetCancelProc(aStream* stream, void (*cancelProc)(void* ref));
/* Ends a read of the stream waiting on another thread: it answers aErrCancel
 * now, or the next read does when none waits (a cancel is not lost between a
 * check and a read). Nothing for a stream without the hook. */
void aStream_CancelRead(aStream* stream);
/* Whether the stream can wait for bytes. */
bool aStream_CanWait(const aStream* stream);
/* Waits up to the time for a byte: aErrNone, aErrNotReady when none came,
 * aErrMode for a stream that cannot wait. Bytes given back by readers count. */
aErr aStream_Wait(aStream* stream, uint32_t milliseconds);
/* Whether the stream has a descriptor watch. */
bool aStream_CanWatch(const aStream* stream);
/* The descriptor watch: aErrNone when the transport's descriptor became
 * readable, aErrCancel when wakeFd did first, aErrNotReady when neither did in
 * time, aErrMode without the hook. Bytes the stream already holds (its buffers,
 * bytes given back) are not seen: a reader looks at them with aStream_Wait(0)
 * first. May run beside a reader of the same stream; wakeFd is never read. */
aErr aStream_Watch(aStream* stream, uint32_t milliseconds, int wakeFd);

/* Wraps any byte stream in the packetized framing (the serial links' framing
 * over another transport, e.g. in tests). Takes over *raw's transport and nulls
 * *raw, also on failure (then the transport is released). */
aErr aStream_WrapPacketized(aStream** raw, aStream** stream);

aLIB_END

#endif
