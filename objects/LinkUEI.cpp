// Link: entity packets out (single values and the multi-packet bytes form) and
// entity replies in, matched by content.
#include <cstring>

#include "Link.h"
#include "internal/LinkState.h"

namespace CoreLatch {

namespace {

constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kLongBytesWaitMs = 4000;
// Bytes records longer than this wait kLongBytesWaitMs for their reply instead of kReplyWaitMs.
constexpr uint32_t kLongBytes = 1000;

aErr sPut(int32_t id, uint8_t module, const uint8_t* bytes, uint8_t length) {
  aPacket* packet = aPacket_CreateWithData(module, length, bytes);
  if (!packet) return aErrResource;
  const aErr err = aLink_PutPacket(id, packet);
  aPacket_Destroy(&packet);
  return err;
}

// Width of a single value of the record's type; -1 for types without one.
int sWidth(int32_t type) {
  // Bytes records fall to -1, so the single-value send paths refuse them with aErrParam.
  switch (type) {
    case ueiTypeNone:
      return 0;
    case ueiTypeByte:
      return 1;
    case ueiTypeShort:
      return 2;
    case ueiTypeInt:
      return 4;
    default:
      return -1;
  }
}

// Values go big-endian, so short 0x1234 becomes 0x12, 0x34. The returned count sizes the packet,
// and 0 covers ueiTypeNone.
uint8_t sPutValue(uint8_t* out, const uei& r) {
  switch (r.type) {
    case ueiTypeByte:
      out[0] = r.value.byteVal;
      return 1;
    case ueiTypeShort:
      out[0] = static_cast<uint8_t>(r.value.shortVal >> 8);
      out[1] = static_cast<uint8_t>(r.value.shortVal);
      return 2;
    case ueiTypeInt:
      out[0] = static_cast<uint8_t>(r.value.intVal >> 24);
      out[1] = static_cast<uint8_t>(r.value.intVal >> 16);
      out[2] = static_cast<uint8_t>(r.value.intVal >> 8);
      out[3] = static_cast<uint8_t>(r.value.intVal);
      return 4;
    default:
      return 0;
  }
}

struct FilterCall {
  ueiFilter filter;
  uei* record;
};

// Adapts a ueiFilter, which fills its record, to the packet filter form that aLink_AwaitFirst
// takes.
uint8_t sTrampoline(const aPacket* packet, void* ref) {
  FilterCall* call = static_cast<FilterCall*>(ref);
  return call->filter(packet, call->record);
}

// The standard entity reply filter: header match, then an error reply or a value
// of 0, 1, 2 or 4 bytes. Other sizes are not replies to a single-value request.
uint8_t sReplyFilter(const aPacket* p, uei* r) {
  // Matching uses the record's module, command, option and masked specifier.
  if (p->address != r->module || p->dataSize < 3) return 0;
  if (p->data[0] != r->command || p->data[1] != r->option) return 0;
  if ((p->data[2] & aUEI_INDEX_MASK) != r->specifier) return 0;
  if (p->data[2] & aUEI_ERROR) {
    // On an error reply the whole specifier byte, error bit included, is stored for callers to
    // test. The code goes into byteVal after intVal is zeroed.
    r->specifier = p->data[2];
    r->value.intVal = 0;
    r->value.byteVal = p->dataSize > 3 ? p->data[3] : 0;
    return 1;
  }
  // The size is the 3 header bytes plus the value, so sizes 6 and above 7 are rejected.
  switch (p->dataSize) {
    case 3:
      r->type = ueiTypeNone;
      return 1;
    case 4:
      r->type = ueiTypeByte;
      r->value.byteVal = p->data[3];
      return 1;
    case 5:
      r->type = ueiTypeShort;
      r->value.shortVal = aUEI_RetrieveShort(p->data + 3);
      return 1;
    case 7:
      r->type = ueiTypeInt;
      r->value.intVal = aUEI_RetrieveInt(p->data + 3);
      return 1;
    default:
      return 0;
  }
}

struct DropTemplate {
  uei record;
};

uint8_t sDropFilter(const aPacket* p, void* ref) {
  // The reply filter writes into its record when it accepts: test on a copy.
  uei copy = static_cast<DropTemplate*>(ref)->record;
  return sReplyFilter(p, &copy);
}

}  // namespace

aErr Link::sendUEI(const uei& r) {
  if (!isConnected()) return aErrConnection;
  if (!validModule(r.module)) return aErrPacket;
  const int32_t id = state_->linkId.load();
  uint8_t bytes[aPACKET_MAXDATA] = {r.command, r.option, r.specifier};
  if (r.type != ueiTypeBytes) {
    if (sWidth(r.type) < 0) return aErrParam;
    return sPut(id, r.module, bytes, static_cast<uint8_t>(3 + sPutValue(bytes + 3, r)));
  }
  const uint32_t length = r.value.bytes.length;
  if (length && !r.value.bytes.data) return aErrParam;
  uint32_t sent = 0;
  uint8_t sequence = 0;
  // The run lock keeps another sender's packets from interleaving with this sequence.
  std::lock_guard<std::mutex> run(state_->runLock);
  do {
    // Each packet carries 3 header bytes, up to aUEI_BYTES_PER_PACKET data bytes and a trailer. An
    // empty value still sends one packet holding only the trailer.
    uint32_t n = length - sent;
    if (n > aUEI_BYTES_PER_PACKET) n = aUEI_BYTES_PER_PACKET;
    if (n) std::memcpy(bytes + 3, r.value.bytes.data + sent, n);
    sent += n;
    // The trailer holds the masked sequence number and, on every packet but the last, the continue
    // flag. With P bytes per packet, 2P+1 bytes go as packets 0, 1 and 2, with the flag on the
    // first two.
    bytes[3 + n] =
        static_cast<uint8_t>((sequence & aUEI_BYTES_SEQUENCE_MASK) | (sent < length ? aUEI_BYTES_CONTINUE : 0));
    const aErr err = sPut(id, r.module, bytes, static_cast<uint8_t>(4 + n));
    if (err != aErrNone) return err;
    ++sequence;
  } while (sent < length);
  return aErrNone;
}

aErr Link::sendUEI(const uei& r, unsigned char subindex) {
  if (!isConnected()) return aErrConnection;
  if (!validModule(r.module)) return aErrPacket;
  if (sWidth(r.type) < 0) return aErrParam;
  // The subindex goes as a fourth header byte, and the value follows it.
  uint8_t bytes[aPACKET_MAXDATA] = {r.command, r.option, r.specifier, subindex};
  return sPut(state_->linkId.load(), r.module, bytes, static_cast<uint8_t>(4 + sPutValue(bytes + 4, r)));
}

aErr Link::receiveUEI(unsigned char module, unsigned char command, unsigned char option, unsigned char index,
                      uei* record) {
  return receiveUEI(module, command, option, index, record, sReplyFilter);
}

// The command, option and index arguments are unused. The filter matches on the record's own
// fields and writes the reply into that record.
aErr Link::receiveUEI(unsigned char module, unsigned char, unsigned char, unsigned char, uei* record,
                      ueiFilter filter) {
  if (!isConnected()) return aErrConnection;
  if (!validModule(module)) return aErrPacket;
  if (!record || !filter) return aErrParam;
  const uint32_t wait =
      record->type == ueiTypeBytes && record->value.bytes.length > kLongBytes ? kLongBytesWaitMs : kReplyWaitMs;
  FilterCall call{filter, record};
  aPacket* reply = aLink_AwaitFirst(state_->linkId.load(), sTrampoline, &call, wait);
  if (!reply) return aErrTimeout;
  // The reply only signals a match; its content is already in the record.
  aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::dropMatchingUEIPackets(unsigned char module, unsigned char command, unsigned char option,
                                  unsigned char index) {
  if (!isConnected()) return aErrConnection;
  if (!validModule(module)) return aErrPacket;
  DropTemplate t{};
  t.record.module = module;
  t.record.command = command;
  t.record.option = option;
  // The index is masked just as the reply filter masks a reply's specifier.
  t.record.specifier = index & aUEI_INDEX_MASK;
  // Every queued packet the template's filter would accept is discarded, without changing the
  // template.
  aLink_DrainPackets(state_->linkId.load(), sDropFilter, &t);
  return aErrNone;
}

}  // namespace CoreLatch
