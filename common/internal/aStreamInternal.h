/* What the library's own files share about streams: the stream record (callers
 * see only the opaque handle) and the packetized wrapper over any byte stream. */
#ifndef aSTREAM_INTERNAL_H
#define aSTREAM_INTERNAL_H

#include "aStream.h"

#define aSTREAM_CHECK 0x4321
/* Check word of USB and socket stream records. */
#define aUSB_CHECK 0xDEAD

/* What a stream can do: one const row per transport, every ability named,
 * each procedure given the transport's record. Each field says what it
 * answers, which thread calls it, whether it may block, and what null means.
 * On a link "the reader" is the holder of the link's reader token, "the
 * writer" the holder of its writing lock. waitForBytes counts a byte when the
 * next read would fail at once, too. watch never looks at bytes the transport
 * already holds (the reader looks at those with waitForBytes(0) first), so it
 * may run on one thread while another reads. A stream whose row cannot wait
 * is read by its link's receive thread alone (kReceiveByThread). */
struct aStreamOps {
  /* one byte or aErrNotReady/aErrEOF/error; the reader; blocks up to the transport's bound; null: aErrMode */
  aStreamGetProc read;
  /* one byte out; the writer; may block; null: bytes go out through write, one at a time */
  aStreamPutProc put;
  /* count bytes out; the writer; may block; null: a run goes out byte by byte through put */
  aStreamWriteProc write;
  /* releases the transport's record; aStream_Destroy, once nobody reads or writes; null: nothing to free */
  aStreamDeleteProc destroy;
  /* a byte within the time (aErrNone) or aErrNotReady; the reader; blocks up to the time; null: cannot wait */
  aErr (*waitForBytes)(uint32_t milliseconds, void* ref);
  /* descriptor readable (aErrNone), wakeFd (aErrCancel) or aErrNotReady; beside the reader; null: none */
  aErr (*watch)(uint32_t milliseconds, int wakeFd, void* ref);
  /* ends the waiting (or next) read with aErrCancel; any thread; never blocks; null: reads end soon anyway */
  void (*cancel)(void* ref);
};

struct aStream {
  aStreamOps ops;    /* the transport's row (for aStream_Create, one built from its procedures) */
  void* ref;         /* the transport's record, owned by the stream */
  uint8_t* pushback; /* ring of bytes returned by readers; null until needed */
  uint32_t pushCount;
  uint32_t pushCapacity;
  uint32_t pushRead;
  uint32_t pushWrite;
  uint16_t check; /* aSTREAM_CHECK while valid */
};

aLIB_BEGIN

/* A stream over the transport's record with the abilities of its row (copied);
 * null without memory, and then ref is not released. */
aStream* aStream_Open(const aStreamOps* ops, void* ref);
/* For a stream made by aStream_Create (whose row holds only its four
 * procedures): adds the wait for bytes, or the descriptor watch. Transports of
 * the library's own declare them in their row instead. */
void aStream_SetWaitProc(aStream* stream, aErr (*waitForBytes)(uint32_t milliseconds, void* ref));
void aStream_SetWatchProc(aStream* stream, aErr (*watch)(uint32_t milliseconds, int wakeFd, void* ref));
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
