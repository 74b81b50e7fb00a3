// EntityClass: the get, set and call exchanges of one entity, the bytes form in
// both directions, and the entity store commands.
#include "EntityClass.h"

#include <cstring>
#include <type_traits>

#include "internal/LinkState.h"

namespace CoreLatch {

namespace {
constexpr uint8_t kCmdEntityStore = 0x5C;
}  // namespace

struct EntityState {
  std::weak_ptr<ModuleState> module;
  uint8_t command = 0;
  uint8_t index = 0;
};

// The module of an entity for the length of one operation.
struct Bound {
  explicit Bound(const EntityState& s) : module(s.module.lock()) {}
  explicit operator bool() const { return module != nullptr; }
  Link& link() const { return module->link; }
  uint8_t address() const { return module->address.load(); }
  std::shared_ptr<ModuleState> module;
};

namespace {

uei sRecord(const Bound& b, uint8_t command, uint8_t option, uint8_t specifier) {
  uei r{};
  r.module = b.address();
  r.command = command;
  r.option = option;
  r.specifier = specifier;
  return r;
}

// The device's answer in a reply record: its error code, or none.
aErr sReplyError(const uei& r) { return (r.specifier & aUEI_ERROR) ? static_cast<aErr>(r.value.byteVal) : aErrNone; }

// A set of one value (or none), then its acknowledgement.
aErr sSet(const Bound& b, uint8_t command, uint8_t index, uint8_t option, uei* r, const uint8_t* subindex) {
  r->module = b.address();
  r->command = command;
  r->option = static_cast<uint8_t>((option & aUEI_OPTION_MASK) | aUEI_SET);
  r->specifier = static_cast<uint8_t>((index & aUEI_INDEX_MASK) | aUEI_REQUEST);
  aErr err = subindex ? b.link().sendUEI(*r, *subindex) : b.link().sendUEI(*r);
  if (err != aErrNone) return err;
  r->option = static_cast<uint8_t>((option & aUEI_OPTION_MASK) | aUEI_ACK);
  r->specifier = index & aUEI_INDEX_MASK;
  err = b.link().receiveUEI(r->module, command, r->option, index, r);
  return err != aErrNone ? err : sReplyError(*r);
}

}  // namespace

EntityClass::EntityClass() : state_(std::make_shared<EntityState>()) {}
EntityClass::EntityClass(const EntityClass& other) = default;
EntityClass& EntityClass::operator=(const EntityClass& other) = default;
EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, unsigned char command, unsigned char index) {
  state_->module = module ? LinkAccess::state(*module) : std::shared_ptr<ModuleState>();
  state_->command = command;
  state_->index = index;
}

unsigned char EntityClass::getIndex() const { return state_->index; }

aErr EntityClass::getUEI(unsigned char option, uei* record) {
  if (!record) return aErrParam;
  Bound b(*state_);
  if (!b) return aErrResource;
  const uint8_t command = state_->command, index = state_->index;
  // A streamed option is answered from the link's value cache, without an
  // exchange; the record then carries the stream bit and a 32-bit value.
  unsigned int cached = 0;
  const uint8_t sub = record->type == ueiTypeByte ? record->value.byteVal : 0;
  const aErr fromCache =
      b.link().getStreamValue(b.address(), command, option & aUEI_OPTION_MASK, index & aUEI_INDEX_MASK, sub, &cached);
  if (fromCache != aErrNotFound) {
    record->specifier = static_cast<uint8_t>((index & aUEI_INDEX_MASK) | aUEI_STREAM);
    record->type = ueiTypeInt;
    record->value.intVal = cached;
    return fromCache;
  }
  record->module = b.address();
  record->command = command;
  record->option = static_cast<uint8_t>((option & aUEI_OPTION_MASK) | aUEI_GET);
  record->specifier = static_cast<uint8_t>((index & aUEI_INDEX_MASK) | aUEI_REQUEST);
  aErr err = b.link().sendUEI(*record);
  if (err != aErrNone) return err;
  record->option = option & aUEI_OPTION_MASK;
  record->specifier = index & aUEI_INDEX_MASK;
  record->type = ueiTypeNone;
  err = b.link().receiveUEI(record->module, command, record->option, index, record);
  return err != aErrNone ? err : sReplyError(*record);
}

aErr EntityClass::setUEI(unsigned char option, uei* record) {
  if (!record) return aErrParam;
  Bound b(*state_);
  if (!b) return aErrResource;
  return sSet(b, state_->command, state_->index, option, record, nullptr);
}

aErr EntityClass::setUEI(unsigned char option, unsigned char subindex, uei* record) {
  if (!record) return aErrParam;
  Bound b(*state_);
  if (!b) return aErrResource;
  return sSet(b, state_->command, state_->index, option, record, &subindex);
}

// A get, typed: the reply must carry a value of the width asked for. A reply of
// another width would otherwise hand back part of a different value.
#define CL_TYPED_GET(kind, field, withSubindex)                                     \
  if (!value) return aErrParam;                                                     \
  uei r{};                                                                          \
  if (withSubindex) {                                                               \
    r.type = ueiTypeByte;                                                           \
    r.value.byteVal = subindex;                                                     \
  }                                                                                 \
  aErr err = getUEI(option, &r);                                                    \
  if ((err == aErrNone || err == aErrStreamStale) && (r.specifier & aUEI_STREAM)) { \
    *value = static_cast<std::remove_pointer_t<decltype(value)>>(r.value.intVal);   \
    return err;                                                                     \
  }                                                                                 \
  if (err != aErrNone) return err;                                                  \
  if (r.specifier & aUEI_ERROR) return aErrNone; /* code 0 */                       \
  if (r.type != kind) return aErrSize;                                              \
  *value = r.value.field;                                                           \
  return aErrNone;

aErr EntityClass::getUEI8(unsigned char option, unsigned char* value) {
  const uint8_t subindex = 0;
  CL_TYPED_GET(ueiTypeByte, byteVal, false)
}
aErr EntityClass::getUEI16(unsigned char option, unsigned short* value) {
  const uint8_t subindex = 0;
  CL_TYPED_GET(ueiTypeShort, shortVal, false)
}
aErr EntityClass::getUEI32(unsigned char option, unsigned int* value) {
  const uint8_t subindex = 0;
  CL_TYPED_GET(ueiTypeInt, intVal, false)
}
aErr EntityClass::getUEI8(unsigned char option, unsigned char subindex, unsigned char* value){
    CL_TYPED_GET(ueiTypeByte, byteVal, true)} aErr EntityClass::getUEI16(unsigned char option, unsigned char subindex,
                                                                         unsigned short* value){
    CL_TYPED_GET(ueiTypeShort, shortVal, true)} aErr EntityClass::getUEI32(unsigned char option, unsigned char subindex,
                                                                           unsigned int* value){
    CL_TYPED_GET(ueiTypeInt, intVal, true)}
#undef CL_TYPED_GET

#define CL_TYPED_SET(kind, field, ...) \
  uei r{};                             \
  r.type = kind;                       \
  r.value.field = value;               \
  return setUEI(option, ##__VA_ARGS__, &r);

aErr EntityClass::setUEI8(unsigned char option, unsigned char value){
    CL_TYPED_SET(ueiTypeByte, byteVal)} aErr EntityClass::setUEI16(unsigned char option, unsigned short value){
    CL_TYPED_SET(ueiTypeShort, shortVal)} aErr EntityClass::setUEI32(unsigned char option, unsigned int value){
    CL_TYPED_SET(ueiTypeInt, intVal)} aErr EntityClass::setUEI8(unsigned char option, unsigned char subindex,
                                                                unsigned char value){
    CL_TYPED_SET(ueiTypeByte, byteVal, subindex)} aErr EntityClass::setUEI16(unsigned char option,
                                                                             unsigned char subindex,
                                                                             unsigned short value){
    CL_TYPED_SET(ueiTypeShort, shortVal,
                 subindex)} aErr EntityClass::setUEI32(unsigned char option, unsigned char subindex,
                                                       unsigned int value){CL_TYPED_SET(ueiTypeInt, intVal, subindex)}
#undef CL_TYPED_SET

aErr EntityClass::callUEI(unsigned char option) {
  uei r{};
  return setUEI(option, &r);
}

aErr EntityClass::setUEIBytes(unsigned char option, const unsigned char* data, unsigned int length) {
  if (length && !data) return aErrParam;
  uei r{};
  r.type = ueiTypeBytes;
  r.value.bytes.data = const_cast<uint8_t*>(data);
  r.value.bytes.length = length;
  return setUEI(option, &r);
}

namespace {

// A packet of the read's run: the module, command, option byte and index of
// the template (the value bytes and the sequence are the filter's to judge).
bool sBytesHeader(const aPacket* p, const uei& h) {
  if (p->address != h.module || p->dataSize < 3 || p->dataSize > aPACKET_MAXDATA) return false;
  if (p->data[0] != h.command || p->data[1] != h.option) return false;
  return (p->data[2] & aUEI_INDEX_MASK) == (h.specifier & aUEI_INDEX_MASK);
}

uint8_t sRunLeftover(const aPacket* p, void* ref) { return sBytesHeader(p, *static_cast<const uei*>(ref)) ? 1 : 0; }

// The packets a value of capacity bytes needs (a device fills every packet of
// a run but the last), plus one: a run that goes on past them can no longer be
// a value that fits, and one whose packets keep the continue bit never ends.
unsigned sRunBudget(unsigned capacity) { return (capacity - 1) / aUEI_BYTES_PER_PACKET + 2; }

}  // namespace

uint8_t EntityClass::sUEIBytesFilter(const aPacket* p, uei* record) {
  ueiBytesState* s = reinterpret_cast<ueiBytesState*>(record);
  if (!p || !s || !s->count || !s->write) return 0;
  uei& h = s->header;
  if (!sBytesHeader(p, h)) return 0;
  if (p->data[2] & aUEI_ERROR) {
    // A device error, or the overflow marked below: the rest of the run is
    // still taken (and dropped) so that no stale packet waits for the next read.
    if (h.specifier & aUEI_ERROR) goto runPacket;
    h.specifier = p->data[2];
    h.value.byteVal = p->dataSize > 3 ? p->data[3] : 0;
    s->more = false;
    return 1;
  }
runPacket:
  if (p->dataSize < 4 || aUEI_getBytesSequence(p) != (s->expected & aUEI_BYTES_SEQUENCE_MASK)) return 0;
  {
    const unsigned n = p->dataSize - 4u;
    s->expected++;
    s->more = aUEI_getBytesContinue(p);
    if (h.specifier & aUEI_ERROR) return 1;
    if (n > s->capacity || *s->count > s->capacity - n) {
      h.specifier |= aUEI_ERROR;
      h.value.byteVal = aErrMemory;
      return 1;
    }
    std::memcpy(s->write, p->data + 3, n);
    s->write += n;
    *s->count += n;
    return 1;
  }
}

aErr EntityClass::getUEIBytes(unsigned char option, unsigned char* buffer, unsigned int capacity, unsigned int* count) {
  if (!buffer || !count || capacity == 0) return aErrParam;
  *count = 0;
  Bound b(*state_);
  if (!b) return aErrResource;
  const uint8_t command = state_->command, index = state_->index;
  ueiBytesState s{};
  s.header = sRecord(b, command, option & aUEI_OPTION_MASK, index & aUEI_INDEX_MASK);
  s.write = buffer;
  s.capacity = capacity;
  s.count = count;
  // What is left of an earlier run of the option (one cut short below, or one
  // whose read timed out) is no part of the answer to this request.
  if (b.link().isConnected()) aLink_DrainPackets(LinkAccess::state(b.link()).linkId.load(), sRunLeftover, &s.header);
  uei request = sRecord(b, command, static_cast<uint8_t>((option & aUEI_OPTION_MASK) | aUEI_GET),
                        static_cast<uint8_t>((index & aUEI_INDEX_MASK) | aUEI_REQUEST));
  aErr err = b.link().sendUEI(request);
  if (err != aErrNone) return err;
  const unsigned budget = sRunBudget(capacity);
  do {
    if (s.expected >= budget) {
      // The device may keep sending; what came of the run so far goes.
      aLink_DrainPackets(LinkAccess::state(b.link()).linkId.load(), sRunLeftover, &s.header);
      return aErrOverrun;
    }
    // The run's sequence counts modulo 128; the expected count keeps going up,
    // so a value of more than 128 packets goes on past sequence 127.
    err = b.link().receiveUEI(s.header.module, command, s.header.option, index, &s.header, sUEIBytesFilter);
    // After an overflow the rest of the run is only being dropped: the
    // overflow is the answer even if the rest never comes.
    if (err != aErrNone) return (s.header.specifier & aUEI_ERROR) ? sReplyError(s.header) : err;
  } while (s.more);
  return sReplyError(s.header);
}

aErr EntityClass::getUEIBytesCheck(unsigned int* count, unsigned int elementSize) {
  if (!count || elementSize == 0) return aErrParam;
  if (*count % elementSize) return aErrMemory;
  *count /= elementSize;
  return aErrNone;
}

unsigned char EntityClass::getUEIBytesSequence(const aPacket* packet) { return aUEI_getBytesSequence(packet); }
bool EntityClass::getUEIBytesContinue(const aPacket* packet) { return aUEI_getBytesContinue(packet); }

aErr EntityClass::awaitUEI32Val(unsigned char option, unsigned int* value, unsigned int) {
  if (!value) return aErrParam;
  Bound b(*state_);
  if (!b) return aErrResource;
  uei r = sRecord(b, state_->command, option, state_->index & aUEI_INDEX_MASK);
  const aErr err = b.link().receiveUEI(r.module, r.command, option, state_->index, &r);
  if (err != aErrNone) return err;
  if (const aErr device = sReplyError(r)) return device;
  if (r.type != ueiTypeInt) return aErrSize;
  *value = r.value.intVal;
  return aErrNone;
}

aErr EntityClass::drainUEI(unsigned char option) {
  Bound b(*state_);
  if (!b) return aErrResource;
  return b.link().dropMatchingUEIPackets(b.address(), state_->command, option, state_->index);
}

aErr EntityClass::entityStore(unsigned char option) {
  Bound b(*state_);
  if (!b) return aErrResource;
  uei r{};
  r.type = ueiTypeInt;
  r.value.intVal = static_cast<uint32_t>(state_->command) * 256u + state_->index;
  return sSet(b, kCmdEntityStore, 0, option, &r, nullptr);
}

aErr EntityClass::saveEntityToStore() { return entityStore(0); }
aErr EntityClass::resetEntityToFactoryDefaults() { return entityStore(1); }
aErr EntityClass::loadEntityFromStore() { return entityStore(2); }

std::shared_ptr<ModuleState> EntityClass::boundModule(unsigned char* command) const {
  if (command) *command = state_->command;
  return state_->module.lock();
}

aErr EntityClass::sendPacket(unsigned char command, unsigned char length, const unsigned char* data) {
  Bound b(*state_);
  if (!b) return aErrResource;
  return b.link().sendPacket(b.address(), command, length, data);
}

aErr EntityClass::receivePacket(const unsigned char* match, unsigned char* length, unsigned char* out) {
  Bound b(*state_);
  if (!b) return aErrResource;
  return b.link().receivePacket(b.address(), match, length, out);
}

}  // namespace CoreLatch
