/*
 * Byte streams built from an operation table and its ref, with a push-back ring in front of the
 * read operation. Every byte read goes through sNextByte, which drains the ring before it asks the
 * transport. When a read or record read ends with aErrNotReady, the bytes it took are appended
 * back to the ring, so the next call sees them again in order. Writes send runs through write and
 * single bytes through put. File streams are this table filled with aFile calls.
 */
#include "internal/aStreamInternal.h"
#include "aFile.h"

#include <cstdlib>
#include <cstring>

namespace {

// The ring grows by this many bytes, so the first push-back allocates 512.
constexpr uint32_t kPushStep = 512;

bool sValid(const aStream* stream) { return stream && stream->check == aSTREAM_CHECK; }

// Appends a byte to the push-back ring, growing it (order kept) when it is one
// byte short of full. False when memory runs out.
bool sPushBack(aStream* stream, uint8_t byte) {
  // Growth starts when the count is one short of capacity, so the ring never fills completely.
  // With no ring yet, capacity 0 grows to 512.
  if (!stream->pushback || stream->pushCount + 1 >= stream->pushCapacity) {
    const uint32_t capacity = stream->pushCapacity + kPushStep;
    uint8_t* ring = static_cast<uint8_t*>(std::malloc(capacity));
    if (!ring) return false;
    // Copies the held bytes to the start of the new ring, oldest first, starting at pushRead.
    for (uint32_t i = 0; i < stream->pushCount; i++)
      ring[i] = stream->pushback[(stream->pushRead + i) % stream->pushCapacity];
    std::free(stream->pushback);
    stream->pushback = ring;
    stream->pushCapacity = capacity;
    stream->pushRead = 0;
    stream->pushWrite = stream->pushCount;
  }
  stream->pushback[stream->pushWrite] = byte;
  stream->pushWrite = (stream->pushWrite + 1) % stream->pushCapacity;
  stream->pushCount++;
  return true;
}

// Stops at the first failed growth, and the bytes after it are not kept.
void sPushBackAll(aStream* stream, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (!sPushBack(stream, bytes[i])) return;
}

aErr sNextByte(aStream* stream, uint8_t* byte) {
  if (stream->pushCount > 0) {
    *byte = stream->pushback[stream->pushRead];
    stream->pushRead = (stream->pushRead + 1) % stream->pushCapacity;
    stream->pushCount--;
    return aErrNone;
  }
  return stream->ops.read(byte, stream->ref);
}

// One byte through put; a stream with only a run writer sends it as a run of one.
aErr sPutByte(aStream* stream, const uint8_t* byte) {
  if (stream->ops.put) return stream->ops.put(byte, stream->ref);
  if (stream->ops.write) return stream->ops.write(byte, 1, stream->ref);
  return aErrMode;
}

aErr sFileGet(uint8_t* byte, void* ref) {
  if (!ref) return aErrIO;
  return aFile_Read(static_cast<aFileRef>(ref), byte, 1, nullptr);
}

aErr sFileWrite(const uint8_t* bytes, uint32_t count, void* ref) {
  if (!ref) return aErrIO;
  uint32_t written = 0;
  aErr err = aFile_Write(static_cast<aFileRef>(ref), bytes, count, &written);
  // A short write with no error from aFile_Write is still reported, as aErrWrite.
  if (err == aErrNone && written != count) err = aErrWrite;
  return err;
}

aErr sFilePut(const uint8_t* byte, void* ref) { return sFileWrite(byte, 1, ref); }

// A record of at most size - 1 bytes, zero-terminated on success.
aErr sReadText(aStream* stream, char* buffer, uint32_t size, const uint8_t* terminator, uint32_t count) {
  if (!buffer || size < 2) return aErrParam;
  uint32_t length = 0;
  // One byte of the buffer is kept for the zero: with size 8, up to 7 bytes are read and buffer[7]
  // holds the terminator.
  aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, terminator, count);
  if (err == aErrNone) buffer[length] = '\0';
  return err;
}

aErr sFileDelete(void* ref) {
  if (!ref) return aErrIO;
  aFileRef file = static_cast<aFileRef>(ref);
  return aFile_Close(&file);
}

// Input files have only read and output files only put and write, so each direction's calls answer
// aErrMode on the other.
const aStreamOps kFileInputOps = {
    .read = sFileGet,
    .put = nullptr,
    .write = nullptr,
    .destroy = sFileDelete,
    .waitForBytes = nullptr,
    .watch = nullptr,
    .cancel = nullptr,
};

const aStreamOps kFileOutputOps = {
    .read = nullptr,
    .put = sFilePut,
    .write = sFileWrite,
    .destroy = sFileDelete,
    .waitForBytes = nullptr,
    .watch = nullptr,
    .cancel = nullptr,
};

}  // namespace

aLIB_BEGIN

aStream* aStream_Open(const aStreamOps* ops, void* ref) {
  // calloc leaves the ring null with zero counts and capacity, which sPushBack treats as no ring
  // yet.
  aStream* stream = static_cast<aStream*>(std::calloc(1, sizeof(aStream)));
  if (!stream) return nullptr;
  // The table is copied by value, so aStream_Create can pass a table on its own stack.
  stream->ops = *ops;
  stream->ref = ref;
  stream->check = aSTREAM_CHECK;
  return stream;
}

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref) {
  // Create gives no wait, watch or cancel; aStream_SetWaitProc and aStream_SetWatchProc add them
  // afterwards.
  const aStreamOps ops = {
      .read = getProc,
      .put = putProc,
      .write = writeProc,
      .destroy = deleteProc,
      .waitForBytes = nullptr,
      .watch = nullptr,
      .cancel = nullptr,
  };
  return aStream_Open(&ops, ref);
}

void aStream_SetWaitProc(aStream* stream, aErr (*waitForBytes)(uint32_t milliseconds, void* ref)) {
  if (sValid(stream)) stream->ops.waitForBytes = waitForBytes;
}

void aStream_SetWatchProc(aStream* stream, aErr (*watch)(uint32_t milliseconds, int wakeFd, void* ref)) {
  if (sValid(stream)) stream->ops.watch = watch;
}

void aStream_CancelRead(aStream* stream) {
  if (sValid(stream) && stream->ops.cancel) stream->ops.cancel(stream->ref);
}

bool aStream_CanWait(const aStream* stream) { return sValid(stream) && stream->ops.waitForBytes; }

bool aStream_CanWatch(const aStream* stream) { return sValid(stream) && stream->ops.watch; }

aErr aStream_Wait(aStream* stream, uint32_t milliseconds) {
  if (!sValid(stream)) return aErrParam;
  // Bytes held in the push-back ring count as ready without asking the transport.
  if (stream->pushCount > 0) return aErrNone;
  return stream->ops.waitForBytes ? stream->ops.waitForBytes(milliseconds, stream->ref) : aErrMode;
}

aErr aStream_Watch(aStream* stream, uint32_t milliseconds, int wakeFd) {
  if (!sValid(stream)) return aErrParam;
  return stream->ops.watch ? stream->ops.watch(milliseconds, wakeFd, stream->ref) : aErrMode;
}

aErr aStream_Destroy(aStream** stream) {
  if (!stream) return aErrParam;
  aStream* s = *stream;
  *stream = nullptr;
  if (!sValid(s)) return aErrParam;
  aErr err = s->ops.destroy ? s->ops.destroy(s->ref) : aErrNone;
  std::free(s->pushback);
  // Clearing check makes sValid refuse any later use of this block.
  s->check = 0;
  std::free(s);
  return err;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, uint32_t count) {
  if (!sValid(stream) || !buffer) return aErrParam;
  if (!stream->ops.read) return aErrMode;
  if (count == 0) return aErrNone;
  // Receive loops read one byte at a time: small reads need no allocation.
  uint8_t local[64];
  uint8_t* taken = count <= sizeof local ? local : static_cast<uint8_t*>(std::malloc(count));
  if (!taken) return aErrResource;
  aErr err = aErrNone;
  uint32_t got = 0;
  while (got < count) {
    err = sNextByte(stream, &taken[got]);
    if (err != aErrNone) break;
    got++;
  }
  // For example, with count 4, two bytes taken and then aErrNotReady, those two bytes go to the
  // ring and buffer is left untouched. On other errors the bytes taken are dropped.
  if (err == aErrNotReady) {
    // The ring was empty when read answered, so appending keeps the order.
    sPushBackAll(stream, taken, got);
  } else if (err == aErrNone || err == aErrEOF) {
    std::memcpy(buffer, taken, got);
  }
  if (taken != local) std::free(taken);
  return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* buffer, uint32_t count) {
  if (!sValid(stream) || !buffer) return aErrParam;
  if (count == 0) return aErrNone;
  // A run of two or more bytes goes to write in one call; a single byte, or a stream with no
  // write, goes through put byte by byte.
  if (stream->ops.write && count > 1) return stream->ops.write(buffer, count, stream->ref);
  if (!stream->ops.put && !stream->ops.write) return aErrMode;
  // Stops at the first failing byte; the bytes before it are already out.
  for (uint32_t i = 0; i < count; i++) {
    aErr err = sPutByte(stream, &buffer[i]);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
  if (!sValid(stream) || !text) return aErrParam;
  if (!stream->ops.put && !stream->ops.write) return aErrMode;
  aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
  if (err != aErrNone) return err;
  const uint8_t zero = 0;
  return sPutByte(stream, &zero);
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, uint32_t dataCount, const uint8_t* terminator,
                         uint32_t terminatorCount) {
  if (!sValid(stream) || !data || !terminator || terminatorCount == 0) return aErrParam;
  aErr err = aStream_Write(stream, data, dataCount);
  if (err != aErrNone) return err;
  return aStream_Write(stream, terminator, terminatorCount);
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
  if (!text || !terminator) return aErrParam;
  // The terminator's length includes its zero, so the zero is written after the terminator text.
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)),
                             reinterpret_cast<const uint8_t*>(terminator),
                             static_cast<uint32_t>(std::strlen(terminator) + 1));
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, uint32_t* length, uint32_t maxLength,
                        const uint8_t* terminator, uint32_t terminatorCount) {
  if (!sValid(stream) || !buffer || !terminator || terminatorCount == 0 || maxLength == 0) return aErrParam;
  if (!stream->ops.read) return aErrMode;
  // Every byte taken, terminator bytes included, so that a read cut short by
  // aErrNotReady can be given back whole and matched again from the start.
  const uint64_t room = static_cast<uint64_t>(maxLength) + terminatorCount;
  uint8_t* taken = room <= UINT32_MAX ? static_cast<uint8_t*>(std::malloc(room)) : nullptr;
  uint8_t* record = static_cast<uint8_t*>(std::malloc(maxLength));
  if (!taken || !record) {
    std::free(taken);
    std::free(record);
    return aErrResource;
  }
  uint32_t takenCount = 0, stored = 0, match = 0;
  aErr err = aErrNone;
  for (;;) {
    uint8_t byte = 0;
    err = aStream_Read(stream, &byte, 1);
    if (err == aErrNone) {
      taken[takenCount++] = byte;
      // A byte equal to the next expected terminator byte always advances the match and is kept
      // out of the record, and other bytes do not reset it. For example, with terminator "\r\n",
      // the input "ab\rc\n" gives the record "abc".
      if (byte == terminator[match]) {
        if (++match == terminatorCount) break;
      } else {
        record[stored++] = byte;
        // A full record ends the read without its terminator, and the bytes after it stay in the
        // stream.
        if (stored == maxLength) break;
      }
    } else if (err == aErrEOF && stored > 0) {
      err = aErrNone;
      break;
    } else {
      // The ring is empty when aErrNotReady comes back, so appending every byte taken, terminator
      // bytes included, restores the exact input order. Other errors drop those bytes and leave
      // length as it was.
      if (err == aErrNotReady) sPushBackAll(stream, taken, takenCount);
      if (err == aErrEOF && length) *length = 0;
      std::free(taken);
      std::free(record);
      return err;
    }
  }
  std::memcpy(buffer, record, stored);
  if (length) *length = stored;
  std::free(taken);
  std::free(record);
  return aErrNone;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, uint32_t size) {
  const uint8_t zero = 0;
  return sReadText(stream, buffer, size, &zero, 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, uint32_t size, const char* terminator) {
  if (!terminator) return aErrParam;
  // The terminator's zero is not part of the match here, unlike aStream_WriteCStringRecord, which
  // writes it.
  return sReadText(stream, buffer, size, reinterpret_cast<const uint8_t*>(terminator),
                   static_cast<uint32_t>(std::strlen(terminator)));
}

aErr aStream_Flush(aStream* in, aStream* out) {
  if (!sValid(in) || !sValid(out)) return aErrParam;
  if (!in->ops.read || !out->ops.put) return aErrMode;
  for (;;) {
    uint8_t byte = 0;
    // Calls the operations directly, bypassing the push-back ring, so bytes held there are not
    // copied. The output needs put; a write operation alone answers aErrMode.
    aErr err = in->ops.read(&byte, in->ref);
    if (err == aErrEOF) return aErrNone;
    // aErrNotReady from the input also ends the copy and is returned as it is.
    if (err != aErrNone) return err;
    err = out->ops.put(&byte, out->ref);
    if (err != aErrNone) return err;
  }
}

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
  // Null arguments answer aErrResource here, not aErrParam.
  if (!path || !stream) return aErrResource;
  *stream = nullptr;
  aFileRef file = aFile_Open(path, aFileModeRead);
  if (!file) return aErrResource;
  *stream = aStream_Open(&kFileInputOps, file);
  if (!*stream) {
    aFile_Close(&file);
    return aErrResource;
  }
  return aErrNone;
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
  if (!path || !stream) return aErrResource;
  *stream = nullptr;
  aFileRef file = aFile_Open(path, aFileModeWrite);
  // Callers must test *stream, not only the result, to tell an opened file from a failed open.
  if (!file) return aErrNone;
  *stream = aStream_Open(&kFileOutputOps, file);
  if (!*stream) {
    aFile_Close(&file);
    return aErrResource;
  }
  return aErrNone;
}

aLIB_END
