// Link: factory data (command 0x5E) and store slots (command 0x04), request and
// reply exchanges with their chunking, sums and the close-always rule.
#include <algorithm>
#include <cstring>

#include "internal/LinkState.h"

namespace CoreLatch {

namespace {

// Command byte that opens every store-slot request; each reply echoes it in byte 0.
constexpr uint8_t kCmdSlots = 0x04;
constexpr uint8_t kCmdFactory = 0x5E;
constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kOpenWaitMs = 3000;
// Data bytes per chunk. A factory write sends 2 header bytes plus up to 26 data bytes. A slot
// write sends 3 header bytes plus up to 25. Each request is therefore at most 28 bytes.
constexpr unsigned kFactoryChunk = 26;
constexpr unsigned kSlotChunk = 25;
constexpr uint8_t kErrorBit = 0x80;
// Flags ORed into the factory selector byte. Selectors are limited to 0x0F, so these high bits
// never collide with a selector value.
enum : uint8_t { kFirst = 0x40, kWriting = 0x10, kEnd = 0x20 };
// Slot sub-commands, sent in byte 1 of a request and echoed in byte 1 of the reply.
enum : uint8_t { kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8 };

// A factory-data reply: [0x5E, selector (| 0x80 for an error), ...].
uint8_t sFactoryReply(const aPacket* p, void* ref) {
  const uint8_t selector = *static_cast<const uint8_t*>(ref);
  // The error bit is masked off, so an error reply to the same selector still matches and is
  // examined by the caller.
  return p->dataSize >= 2 && p->data[0] == kCmdFactory && (p->data[1] & ~kErrorBit) == selector;
}

// A store-slot reply: [0x04, sub-command (| 0x80), store, slot, ...] or
// [0x04, sub-command (| 0x80), handle, ...].
struct SlotMatch {
  uint8_t sub, a, b;
};
uint8_t sSlotReply(const aPacket* p, void* ref) {
  const SlotMatch& m = *static_cast<const SlotMatch*>(ref);
  if (p->dataSize < 4 || p->data[0] != kCmdSlots || (p->data[1] & ~kErrorBit) != m.sub) return 0;
  // Capacity, size and open replies echo store and slot in bytes 2 and 3. Read, write and close
  // replies carry only the handle in byte 2.
  if (m.sub <= kOpenWrite) return p->data[2] == m.a && p->data[3] == m.b;
  return p->data[2] == m.a;
}

// Wrapping 8-bit sum used as the write checksum; for example, bytes 200 and 100 give 44.
uint8_t sum8(const uint8_t* bytes, unsigned n) {
  uint8_t s = 0;
  for (unsigned i = 0; i < n; ++i) s = static_cast<uint8_t>(s + bytes[i]);
  return s;
}

}  // namespace

// One request and the first reply the filter accepts (null: none in time). The
// caller destroys the reply.
static aErr sExchange(Link& link, int32_t id, unsigned char module, const uint8_t* request, uint8_t length,
                      aPacketFilter filter, void* ref, uint32_t waitMs, aPacket** reply) {
  *reply = nullptr;
  // request[0] is the command byte and the rest is its payload, so the payload is one byte shorter
  // than length.
  aErr err = link.sendPacket(module, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (err != aErrNone) return err;
  *reply = aLink_AwaitFirst(id, filter, ref, waitMs);
  return *reply ? aErrNone : aErrTimeout;
}

// ---- factory data

// The end of a factory-data transfer, with the byte count it moved: the
// device's error when it reports one.
static aErr sFactoryEnd(Link& link, int32_t id, unsigned char module, unsigned total) {
  // The total goes as a 16-bit big-endian count; for example, 300 becomes bytes 0x01, 0x2C.
  const uint8_t end[4] = {kCmdFactory, kEnd, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
  // kEnd's low nibble is 0, so the end reply is expected to echo selector 0.
  uint8_t expect = kEnd & 0x0F;
  aPacket* r = nullptr;
  aErr err = sExchange(link, id, module, end, 4, sFactoryReply, &expect, kReplyWaitMs, &r);
  if (err != aErrNone) return err;
  // Only a 3-byte reply with the error bit set yields the device's code; any other reply counts as
  // success.
  if (r->dataSize == 3 && (r->data[1] & kErrorBit)) err = static_cast<aErr>(r->data[2]);
  aPacket_Destroy(&r);
  return err;
}

aErr Link::getFactoryData(unsigned char module, unsigned char selector, unsigned char* buffer, unsigned int capacity,
                          unsigned int* length) {
  if (!isConnected()) return aErrConnection;
  if (!buffer || !length || selector > 0x0F) return aErrParam;
  const int32_t id = state_->linkId.load();
  unsigned total = 0;
  bool full = true;
  // Each request fetches the next chunk. A reply that fills a whole packet means more may follow,
  // and a shorter reply ends the read.
  for (bool first = true; full; first = false) {
    // Only the first request carries kFirst, so later requests continue the same transfer.
    const uint8_t request[2] = {kCmdFactory, static_cast<uint8_t>(first ? selector | kFirst : selector)};
    uint8_t expect = selector;
    aPacket* r = nullptr;
    aErr err = sExchange(*this, id, module, request, 2, sFactoryReply, &expect, kReplyWaitMs, &r);
    if (err != aErrNone) return err;
    // Every reply holds size - 2 data bytes after the command and selector echo; the filter
    // guarantees at least 2.
    const uint8_t size = r->dataSize;
    if (r->data[1] & kErrorBit)
      err = size >= 3 ? static_cast<aErr>(r->data[2]) : aErrUnknown;
    else if (total + (size - 2u) >= capacity)
      err = aErrOverrun;
    else
      std::memcpy(buffer + total, r->data + 2, size - 2u);
    aPacket_Destroy(&r);
    if (err != aErrNone) return err;
    total += size - 2u;
    full = size == aPACKET_MAXDATA;
  }
  // The end exchange reports the byte count read, and *length is written only if that exchange
  // succeeds.
  const aErr err = sFactoryEnd(*this, id, module, total);
  if (err == aErrNone) *length = total;
  return err;
}

aErr Link::setFactoryData(unsigned char module, unsigned char selector, const unsigned char* data,
                          unsigned int length) {
  if (!isConnected()) return aErrConnection;
  // The end exchange carries a 16-bit count, which is why lengths above 0xFFFF are refused.
  if ((length && !data) || selector > 0x0F || length > 0xFFFF) return aErrParam;
  const int32_t id = state_->linkId.load();
  unsigned sent = 0;
  do {  // an empty value still goes as one (empty) first chunk
    // For example, 60 bytes go as chunks of 26, 26 and 8, each flagged kWriting and only the first
    // flagged kFirst.
    const unsigned n = std::min(kFactoryChunk, length - sent);
    uint8_t request[aPACKET_MAXDATA] = {kCmdFactory,
                                        static_cast<uint8_t>(selector | kWriting | (sent == 0 ? kFirst : 0))};
    if (n) std::memcpy(request + 2, data + sent, n);
    uint8_t expect = selector;
    aPacket* r = nullptr;
    aErr err =
        sExchange(*this, id, module, request, static_cast<uint8_t>(n + 2), sFactoryReply, &expect, kReplyWaitMs, &r);
    if (err != aErrNone) return err;
    // The device acknowledges each chunk with a bare 2-byte echo; any other reply size answers
    // aErrSize.
    const bool good = r->dataSize == 2;
    aPacket_Destroy(&r);
    if (!good) return aErrSize;
    sent += n;
  } while (sent < length);
  return sFactoryEnd(*this, id, module, length);
}

// ---- store slots

// Capacity or size: a 6-byte reply carries the 16-bit value.
static aErr sSlotValue(Link& link, int32_t id, unsigned char module, uint8_t sub, uint8_t store, uint8_t slot,
                       unsigned int* value) {
  const uint8_t request[4] = {kCmdSlots, sub, store, slot};
  // For these sub-commands the match fields a and b are the store and slot.
  SlotMatch m{sub, store, slot};
  aPacket* r = nullptr;
  aErr err = sExchange(link, id, module, request, 4, sSlotReply, &m, kReplyWaitMs, &r);
  if (err != aErrNone) return err;
  if (r->data[1] & kErrorBit)
    err = r->dataSize >= 5 ? static_cast<aErr>(r->data[4]) : aErrUnknown;
  else if (r->dataSize != 6)
    err = aErrUnknown;
  else
    *value = aUEI_RetrieveShort(r->data + 4);
  aPacket_Destroy(&r);
  return err;
}

// Opens a slot. A request that cannot go out (a bad module address, the link
// gone) answers why; a slot that gives no handle (no reply, an error or a short
// reply) answers aErrMedia.
static aErr sOpen(Link& link, int32_t id, unsigned char module, uint8_t mode, uint8_t store, uint8_t slot,
                  uint8_t* handle) {
  const uint8_t request[4] = {kCmdSlots, mode, store, slot};
  SlotMatch m{mode, store, slot};
  aPacket* r = nullptr;
  const aErr err = sExchange(link, id, module, request, 4, sSlotReply, &m, kOpenWaitMs, &r);
  // No reply in 3 s is reported as aErrMedia rather than a timeout; other send failures pass
  // through unchanged.
  if (err == aErrTimeout) return aErrMedia;
  if (err != aErrNone) return err;
  const bool good = !(r->data[1] & kErrorBit) && r->dataSize >= 5;
  if (good) *handle = r->data[4];
  aPacket_Destroy(&r);
  return good ? aErrNone : aErrMedia;
}

static aErr sClose(Link& link, int32_t id, unsigned char module, uint8_t handle) {
  const uint8_t request[3] = {kCmdSlots, kClose, handle};
  SlotMatch m{kClose, handle, 0};
  aPacket* r = nullptr;
  aErr err = sExchange(link, id, module, request, 3, sSlotReply, &m, kReplyWaitMs, &r);
  if (err != aErrNone) return err;
  // A close error carries its code in byte 3, after the handle.
  if (r->data[1] & kErrorBit) err = static_cast<aErr>(r->data[3]);
  aPacket_Destroy(&r);
  return err;
}

aErr Link::storeSlotCapacity(unsigned char module, unsigned char store, unsigned char slot, unsigned int* capacity) {
  if (!isConnected()) return aErrConnection;
  if (!capacity) return aErrParam;
  return sSlotValue(*this, state_->linkId.load(), module, kCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(unsigned char module, unsigned char store, unsigned char slot, unsigned int* size) {
  if (!size) return aErrParam;
  if (!isConnected()) return aErrConnection;
  return sSlotValue(*this, state_->linkId.load(), module, kSize, store, slot, size);
}

aErr Link::loadStoreSlot(unsigned char module, unsigned char store, unsigned char slot, const unsigned char* data,
                         unsigned int length) {
  if (!data) return aErrParam;
  if (!isConnected()) return aErrConnection;
  const int32_t id = state_->linkId.load();
  uint8_t handle = 0;
  // Writes go only after a successful open; a failed open returns without a close.
  aErr err = sOpen(*this, id, module, kOpenWrite, store, slot, &handle);
  if (err != aErrNone) return err;
  // Chunks of 25 bytes (60 gives 25, 25, 10) are sent until all are written or one fails. A zero
  // length opens and closes the slot with no writes.
  for (unsigned sent = 0; sent < length && err == aErrNone;) {
    const unsigned n = std::min(kSlotChunk, length - sent);
    uint8_t request[aPACKET_MAXDATA] = {kCmdSlots, kWrite, handle};
    std::memcpy(request + 3, data + sent, n);
    SlotMatch m{kWrite, handle, 0};
    aPacket* r = nullptr;
    err = sExchange(*this, id, module, request, static_cast<uint8_t>(n + 3), sSlotReply, &m, kReplyWaitMs, &r);
    if (err != aErrNone) break;
    if (r->data[1] & kErrorBit)
      err = static_cast<aErr>(r->data[3]);
    else if (r->dataSize == 4 && r->data[3] != sum8(data + sent, n))
      err = aErrIO;
    aPacket_Destroy(&r);
    sent += n;
  }
  // The slot is closed whatever happened; the first error is the answer.
  const aErr closed = sClose(*this, id, module, handle);
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(unsigned char module, unsigned char store, unsigned char slot, unsigned char* buffer,
                           unsigned int capacity, unsigned int* length) {
  if (!buffer || !length) return aErrParam;
  *length = 0;
  unsigned int size = 0;
  // The slot's size bounds the read; storeSlotSize also checks the connection.
  aErr err = storeSlotSize(module, store, slot, &size);
  if (err != aErrNone) return err;
  const int32_t id = state_->linkId.load();
  uint8_t handle = 0;
  if ((err = sOpen(*this, id, module, kOpenRead, store, slot, &handle)) != aErrNone) return err;
  // For example, capacity 10 and size 40 read until 10 bytes are copied, then answer aErrOverrun
  // with *length set to 10.
  const unsigned want = std::min(capacity, size);
  unsigned got = 0;
  while (got < want) {
    const uint8_t request[3] = {kCmdSlots, kRead, handle};
    SlotMatch m{kRead, handle, 0};
    aPacket* r = nullptr;
    err = sExchange(*this, id, module, request, 3, sSlotReply, &m, kReplyWaitMs, &r);
    if (err != aErrNone) break;  // no reply: aErrTimeout
    if (r->data[1] & kErrorBit) {
      err = aErrIO;  // the device could not read on
    } else {
      // A reply's data starts at byte 3, and bytes beyond what is still wanted are dropped.
      const unsigned n = std::min<unsigned>(r->dataSize - 3u, want - got);
      std::memcpy(buffer + got, r->data + 3, n);
      got += n;
    }
    aPacket_Destroy(&r);
    if (err != aErrNone) break;
  }
  // The slot is closed even after a read error. Precedence is then the read error, the close
  // error, and finally the overrun check.
  const aErr closed = sClose(*this, id, module, handle);
  *length = got;
  if (err != aErrNone) return err;
  if (closed != aErrNone) return closed;
  return capacity < size ? aErrOverrun : aErrNone;
}

}  // namespace CoreLatch
