// Private to the object layer (not installed): one implementation per value form
// of the option table, and the macros that turn a table row into member definitions.
#pragma once

#include <climits>

#include "EntityClass.h"

namespace CoreLatch {
namespace forms {

// Signed values travel as the 32 bits of their two's complement.
inline aErr sSigned(aErr err, const unsigned int& bits, int* value) {
  // The value is written for aErrStreamStale too, so a stale stream value still reaches the
  // caller. Other errors leave *value untouched. For example, bits 0xFFFFFFFF give -1.
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int>(bits);
  return err;
}

inline aErr get_u8(EntityClass& e, uint8_t o, unsigned char* v) { return e.getUEI8(o, v); }
inline aErr get_u16(EntityClass& e, uint8_t o, unsigned short* v) { return e.getUEI16(o, v); }
inline aErr get_u32(EntityClass& e, uint8_t o, unsigned int* v) { return e.getUEI32(o, v); }
// Checked here because sSigned writes through the pointer without testing it.
inline aErr get_i32(EntityClass& e, uint8_t o, int* v) {
  if (!v) return aErrParam;
  unsigned int bits = 0;
  const aErr err = e.getUEI32(o, &bits);
  return sSigned(err, bits, v);
}
inline aErr get_sub_u8(EntityClass& e, uint8_t o, uint8_t s, unsigned char* v) { return e.getUEI8(o, s, v); }
inline aErr get_sub_u16(EntityClass& e, uint8_t o, uint8_t s, unsigned short* v) { return e.getUEI16(o, s, v); }
inline aErr get_sub_u32(EntityClass& e, uint8_t o, uint8_t s, unsigned int* v) { return e.getUEI32(o, s, v); }
inline aErr get_sub_i32(EntityClass& e, uint8_t o, uint8_t s, int* v) {
  if (!v) return aErrParam;
  unsigned int bits = 0;
  const aErr err = e.getUEI32(o, s, &bits);
  return sSigned(err, bits, v);
}
inline aErr get_bytes(EntityClass& e, uint8_t o, unsigned char* buffer, unsigned int capacity, unsigned int* count) {
  const aErr err = e.getUEIBytes(o, buffer, capacity, count);
  // A successful read is then checked by getUEIBytesCheck with element size 1.
  return err != aErrNone ? err : e.getUEIBytesCheck(count, 1);
}
inline aErr get_u32list(EntityClass& e, uint8_t o, unsigned int* buffer, unsigned int capacity,
                        unsigned int* count) {
  // Capacity counts 32-bit elements. The guard keeps capacity * 4 from wrapping, e.g. capacity 10
  // gives a 40-byte read.
  if (capacity > UINT_MAX / 4) return aErrParam;
  const aErr err = e.getUEIBytes(o, reinterpret_cast<unsigned char*>(buffer), capacity * 4, count);
  // The result then goes through getUEIBytesCheck with element size 4.
  return err != aErrNone ? err : e.getUEIBytesCheck(count, 4);
}

inline aErr set_u8(EntityClass& e, uint8_t o, unsigned char v) { return e.setUEI8(o, v); }
inline aErr set_u16(EntityClass& e, uint8_t o, unsigned short v) { return e.setUEI16(o, v); }
inline aErr set_u32(EntityClass& e, uint8_t o, unsigned int v) { return e.setUEI32(o, v); }
// Sends the two's complement bits, e.g. -1 goes out as 0xFFFFFFFF.
inline aErr set_i32(EntityClass& e, uint8_t o, int v) { return e.setUEI32(o, static_cast<unsigned int>(v)); }
inline aErr set_sub_u8(EntityClass& e, uint8_t o, uint8_t s, unsigned char v) { return e.setUEI8(o, s, v); }
inline aErr set_sub_u16(EntityClass& e, uint8_t o, uint8_t s, unsigned short v) { return e.setUEI16(o, s, v); }
inline aErr set_sub_u32(EntityClass& e, uint8_t o, uint8_t s, unsigned int v) { return e.setUEI32(o, s, v); }
inline aErr set_sub_i32(EntityClass& e, uint8_t o, uint8_t s, int v) {
  return e.setUEI32(o, s, static_cast<unsigned int>(v));
}
inline aErr set_bytes(EntityClass& e, uint8_t o, const unsigned char* data, unsigned int length) {
  return e.setUEIBytes(o, data, length);
}
// count is in elements and becomes count * 4 bytes. The guard stops that product from wrapping.
inline aErr set_u32list(EntityClass& e, uint8_t o, const unsigned int* data, unsigned int count) {
  if (count > UINT_MAX / 4) return aErrParam;
  return e.setUEIBytes(o, reinterpret_cast<const unsigned char*>(data), count * 4);
}
inline aErr call(EntityClass& e, uint8_t o) { return e.callUEI(o); }

}  // namespace forms
}  // namespace CoreLatch

// The arguments each form's members pass on (their parameter names).
#define CL_GET_ARGS_u8 value
// Each list must name exactly the parameters the matching form's member declares, because the
// names are pasted unchanged into the call.
#define CL_GET_ARGS_u16 value
#define CL_GET_ARGS_u32 value
#define CL_GET_ARGS_i32 value
#define CL_GET_ARGS_sub_u8 subindex, value
#define CL_GET_ARGS_sub_u16 subindex, value
#define CL_GET_ARGS_sub_u32 subindex, value
#define CL_GET_ARGS_sub_i32 subindex, value
#define CL_GET_ARGS_bytes buffer, capacity, count
#define CL_GET_ARGS_u32list buffer, capacity, count
#define CL_SET_ARGS_u8 value
#define CL_SET_ARGS_u16 value
#define CL_SET_ARGS_u32 value
#define CL_SET_ARGS_i32 value
#define CL_SET_ARGS_sub_u8 subindex, value
#define CL_SET_ARGS_sub_u16 subindex, value
#define CL_SET_ARGS_sub_u32 subindex, value
#define CL_SET_ARGS_sub_i32 subindex, value
#define CL_SET_ARGS_bytes data, length
#define CL_SET_ARGS_u32list data, count

// A row's member definitions: each member is one call of its form.
#define CL_DEFINE_G(cls, option, get, form) \
  aErr cls::get CL_GET_PARAMS_##form { return forms::get_##form(*this, option, CL_GET_ARGS_##form); }
// Defines cls::set with the form's set parameters. The body forwards this entity, the row's option
// and those parameters to forms::set_<form>.
#define CL_DEFINE_S(cls, option, set, form) \
  aErr cls::set CL_SET_PARAMS_##form { return forms::set_##form(*this, option, CL_SET_ARGS_##form); }
// A get-and-set row defines both members for the same option and form.
#define CL_DEFINE_GS(cls, option, get, set, form) \
  CL_DEFINE_G(cls, option, get, form) CL_DEFINE_S(cls, option, set, form)
// A call row defines a member with no parameters that sends the option as a call.
#define CL_DEFINE_C(cls, option, name) \
  aErr cls::name() { return forms::call(*this, option); }
