// The entity classes' members, generated from the option table, and the few
// members that do more than forward: AppClass::execute with its result, the
// power data object addressing of PowerDeliveryClass, and the I2C bus.
#include "EntityClasses.h"

#include "internal/EntityForms.h"

namespace CoreLatch {

// Gives each class listed in CL_ENTITY_CLASSES a defaulted constructor and destructor and an init
// that passes the class's fixed command byte to EntityClass::init, so a caller of a derived class
// supplies only the module and the index. For example, I2CClass::init(m, 0) becomes
// EntityClass::init(m, 8, 0).
#define CL_DEFINE_CLASS(cls, command)                                                         \
  cls::cls() = default;                                                                       \
  cls::~cls() = default;                                                                      \
  void cls::init(Module* module, unsigned char index) { EntityClass::init(module, command, index); }
// Expands once per row of CL_ENTITY_CLASSES. A row whose class has no CL_ENTITY_BASICS declaration
// in EntityClasses.h fails to compile here, because out-of-class definitions need a declared
// member.
CL_ENTITY_CLASSES(CL_DEFINE_CLASS)
#undef CL_DEFINE_CLASS

CL_ENTITY_OPTIONS(CL_DEFINE_GS, CL_DEFINE_G, CL_DEFINE_S, CL_DEFINE_C)

// ---- AppClass

aErr AppClass::execute(unsigned int parameter, unsigned int* result, unsigned int reserved) {
  // The null check comes before the drain and the set, so a call without a place for the result
  // sends nothing to the device.
  if (!result) return aErrParam;
  // A result left from an earlier run must not be taken for this one's.
  drainUEI(2);
  // Setting option 1 to the parameter starts the run. On failure it returns before any wait, so no
  // wait is begun for a run that never started.
  const aErr err = setUEI32(1, parameter);
  if (err != aErrNone) return err;
  // The result arrives as a later reply of option 2 that the device sends by itself. reserved is
  // passed through unchanged.
  return awaitUEI32Val(2, result, reserved);
}

// ---- PowerDeliveryClass

namespace {
// These options are reached only through the hand-written members below. None of them (1, 3, 5, 6,
// 15) appears in CL_OPTIONS_POWERDELIVERY, so no generated member shares them.
constexpr uint8_t kPdoOption = 1;
constexpr uint8_t kPdoEnabledOption = 3;
constexpr uint8_t kPdoCountOption = 5;
constexpr uint8_t kRdoOption = 6;
constexpr uint8_t kPdoResetOption = 15;
// Subindex of the request data object option: bit 7 set, plus 64 for partner 1. Partner 0 gives
// 0x80 and partner 1 gives 0xC0, the same bytes packDataObjectAttributes makes for power role 2
// with that partner and rule index 0.
constexpr uint8_t kRdoBase = 0x80;
}  // namespace

// Every argument is checked before *attributes is written. Partner 1, role 2 and rule 5 give
// (1<<7)|(1<<6)|5 = 0xC5. Role 0 or 3, partner 2, or rule 64 return aErrParam and leave the byte
// untouched.
aErr PowerDeliveryClass::packDataObjectAttributes(unsigned char* attributes, unsigned char partner,
                                                  unsigned char powerRole, unsigned char ruleIndex) {
  if (!attributes || partner > 1 || ruleIndex > 63 || (powerRole != 1 && powerRole != 2)) return aErrParam;
  *attributes = static_cast<unsigned char>(((powerRole - 1) << 7) | (partner << 6) | ruleIndex);
  return aErrNone;
}

// Accepts any byte, since every field is masked out. 0xC5 gives partner 1, role 2 and rule 5. All
// three outputs are checked before any is written.
aErr PowerDeliveryClass::unpackDataObjectAttributes(unsigned char attributes, unsigned char* partner,
                                                    unsigned char* powerRole, unsigned char* ruleIndex) {
  if (!partner || !powerRole || !ruleIndex) return aErrParam;
  *partner = (attributes >> 6) & 1;
  *powerRole = (attributes & 0x80) ? 2 : 1;
  *ruleIndex = attributes & 0x3F;
  return aErrNone;
}

aErr PowerDeliveryClass::getNumberOfPowerDataObjects(unsigned char partner, unsigned char powerRole,
                                                     unsigned char* count) {
  // Rule index 0 because the count addresses a partner and role, not one object. A bad partner or
  // role returns pack's aErrParam without a device exchange.
  unsigned char a = 0;
  const aErr err = packDataObjectAttributes(&a, partner, powerRole, 0);
  return err != aErrNone ? err : forms::get_sub_u8(*this, kPdoCountOption, a, count);
}

aErr PowerDeliveryClass::getPowerDataObject(unsigned char partner, unsigned char powerRole,
                                            unsigned char ruleIndex, unsigned int* pdo) {
  // A bad rule index, for example 64, fails in pack before any packet is sent.
  unsigned char a = 0;
  const aErr err = packDataObjectAttributes(&a, partner, powerRole, ruleIndex);
  return err != aErrNone ? err : forms::get_sub_u32(*this, kPdoOption, a, pdo);
}

// This member and the enable and reset members below always pack partner 0. They reach only
// partner-0 objects; partner 1 is read only through the members that take a partner.
aErr PowerDeliveryClass::setPowerDataObject(unsigned char powerRole, unsigned char ruleIndex, unsigned int pdo) {
  unsigned char a = 0;
  const aErr err = packDataObjectAttributes(&a, 0, powerRole, ruleIndex);
  return err != aErrNone ? err : forms::set_sub_u32(*this, kPdoOption, a, pdo);
}

aErr PowerDeliveryClass::getPowerDataObjectEnabled(unsigned char powerRole, unsigned char ruleIndex,
                                                   unsigned char* enabled) {
  unsigned char a = 0;
  const aErr err = packDataObjectAttributes(&a, 0, powerRole, ruleIndex);
  return err != aErrNone ? err : forms::get_sub_u8(*this, kPdoEnabledOption, a, enabled);
}

aErr PowerDeliveryClass::setPowerDataObjectEnabled(unsigned char powerRole, unsigned char ruleIndex,
                                                   unsigned char enabled) {
  unsigned char a = 0;
  const aErr err = packDataObjectAttributes(&a, 0, powerRole, ruleIndex);
  return err != aErrNone ? err : forms::set_sub_u8(*this, kPdoEnabledOption, a, enabled);
}

aErr PowerDeliveryClass::resetPowerDataObjectToDefault(unsigned char powerRole, unsigned char ruleIndex) {
  unsigned char a = 0;
  const aErr err = packDataObjectAttributes(&a, 0, powerRole, ruleIndex);
  // Option 15 is sent as a plain u8 set whose value is the attribute byte, not as a subindexed
  // set: the byte names which object to reset.
  return err != aErrNone ? err : forms::set_u8(*this, kPdoResetOption, a);
}

aErr PowerDeliveryClass::getRequestDataObject(unsigned char partner, unsigned int* rdo) {
  // Partner 0 reads subindex 0x80 and partner 1 reads 0x80 + 64 = 0xC0. Any other partner returns
  // aErrParam before a packet goes out.
  if (partner > 1) return aErrParam;
  return forms::get_sub_u32(*this, kRdoOption, static_cast<uint8_t>(kRdoBase + partner * 64), rdo);
}

aErr PowerDeliveryClass::setRequestDataObject(unsigned int rdo) {
  // Always the partner-0 subindex 0x80.
  return forms::set_sub_u32(*this, kRdoOption, kRdoBase, rdo);
}

// ---- I2CClass: its own packets [0x08, index, address, length, speed, data...]

namespace {
// The same command byte that CL_ENTITY_CLASSES gives I2CClass. The transfers build their packets
// by hand with it instead of going through option exchanges.
constexpr uint8_t kCmdI2C = 8;
constexpr uint8_t kMaxI2CSpeed = 3;
// The largest length read and write accept. write's request buffer is sized as its 4 header bytes
// plus this many.
constexpr uint8_t kMaxI2CTransfer = 23;
constexpr uint8_t kI2CPullup = 0x01;
}  // namespace

// An out-of-range speed leaves speed_ as it was. No packet is sent here; the value reaches the
// device only inside the next transfer.
aErr I2CClass::setSpeed(unsigned char speed) {
  if (speed > kMaxI2CSpeed) return aErrParam;
  speed_ = speed;
  return aErrNone;
}

aErr I2CClass::getSpeed(unsigned char* speed) {
  if (!speed) return aErrParam;
  *speed = speed_;
  return aErrNone;
}

// The device's answer: at least 5 data bytes; byte 4 with bit 7 carries an error.
static aErr sI2CStatus(unsigned char length, const unsigned char* reply) {
  // Checking the length first keeps reply[4] from being read in a short reply. An error byte is
  // returned as its low 7 bits, so 0x85 becomes aErr 5.
  if (length < 5) return aErrPacket;
  return (reply[4] & 0x80) ? static_cast<aErr>(reply[4] & 0x7F) : aErrNone;
}

aErr I2CClass::read(unsigned char address, unsigned char length, unsigned char* buffer) {
  // The size check runs before the null check, so length 24 with a null buffer is aErrSize. Length
  // 0 with a null buffer passes and copies nothing.
  if (length > kMaxI2CTransfer) return aErrSize;
  if (!buffer && length) return aErrParam;
  // A read sets bit 0 of the address and sends no data. The same byte is in the match, so only the
  // reply to this read is taken.
  const uint8_t request[] = {getIndex(), static_cast<uint8_t>(address | 1), length, speed_};
  aErr err = sendPacket(kCmdI2C, sizeof request, request);
  if (err != aErrNone) return err;
  const uint8_t match[] = {kCmdI2C, getIndex(), static_cast<uint8_t>(address | 1)};
  // n goes in as the number of match bytes and is used afterwards as the reply's data length.
  uint8_t reply[aPACKET_MAXDATA], n = sizeof match;
  err = receivePacket(match, &n, reply);
  if (err != aErrNone) return err;
  if ((err = sI2CStatus(n, reply)) != aErrNone) return err;
  // The count the device reports, bounded by what it sent and what was asked.
  unsigned count = reply[3];
  // sI2CStatus has passed, so n is at least 5 and n - 5u cannot wrap. With reply[3] = 10, n = 9
  // and length 8, count goes 10 → 4 → 4. The caller is not told the count, and buffer bytes past
  // it keep their old contents.
  if (count > n - 5u) count = n - 5u;
  if (count > length) count = length;
  for (unsigned i = 0; i < count; ++i) buffer[i] = reply[5 + i];
  return aErrNone;
}

aErr I2CClass::write(unsigned char address, unsigned char length, const unsigned char* data) {
  if (length > kMaxI2CTransfer) return aErrSize;
  if (!data && length) return aErrParam;
  // The unused tail is zero-filled, but only the 4 header bytes plus length are sent.
  uint8_t request[4 + kMaxI2CTransfer] = {getIndex(), address, length, speed_};
  for (unsigned i = 0; i < length; ++i) request[4 + i] = data[i];
  aErr err = sendPacket(kCmdI2C, static_cast<uint8_t>(4 + length), request);
  if (err != aErrNone) return err;
  // A write reply is matched on four bytes: command, index, the address as given, and 0x00.
  const uint8_t match[] = {kCmdI2C, getIndex(), address, 0x00};
  uint8_t reply[aPACKET_MAXDATA], n = sizeof match;
  err = receivePacket(match, &n, reply);
  return err != aErrNone ? err : sI2CStatus(n, reply);
}

// Any nonzero enable is sent as 1. kI2CPullup stands where a transfer puts the address, and the
// match uses it in the same place.
aErr I2CClass::setPullup(unsigned char enable) {
  const uint8_t request[] = {getIndex(), kI2CPullup, static_cast<uint8_t>(enable ? 1 : 0)};
  aErr err = sendPacket(kCmdI2C, sizeof request, request);
  if (err != aErrNone) return err;
  const uint8_t match[] = {kCmdI2C, getIndex(), kI2CPullup};
  uint8_t reply[aPACKET_MAXDATA], n = sizeof match;
  err = receivePacket(match, &n, reply);
  return err != aErrNone ? err : sI2CStatus(n, reply);
}

}  // namespace CoreLatch
