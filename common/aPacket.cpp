/*
 * Packet records are calloc'd blocks stamped with a check word, which most functions test before
 * touching the fields. Creation and copying fill address, size and data at once, while AddByte
 * builds a record from received wire bytes taken in order (address, size, then data), with
 * collected counting them. GetBytes turns a record back into wire bytes, and the three getters
 * read fixed data bytes through one masked helper.
 */
#include "internal/aPacketInternal.h"

#include <cstdlib>
#include <cstring>

namespace {

aPacket* sNew() {
  // Zeroed memory leaves collected, address and dataSize at 0, which AddByte reads as no byte
  // received yet.
  aPacket* packet = static_cast<aPacket*>(std::calloc(1, sizeof(aPacket)));
  if (packet) packet->check = aPACKET_CHECK;
  return packet;
}

aErr sDataByte(const aPacket* packet, uint8_t* result, uint8_t index, uint8_t mask) {
  if (!result) return aErrParam;
  // The index must lie both within the announced size and within the data array.
  if (!aVALIDPACKET(packet) || packet->dataSize <= index || index >= aPACKET_MAXDATA) return aErrPacket;
  *result = packet->data[index] & mask;
  return aErrNone;
}

}  // namespace

aLIB_BEGIN

bool aVALIDPACKET(const aPacket* packet) { return packet && packet->check == aPACKET_CHECK; }

aPacket* aPacket_Create(void) { return sNew(); }

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (!data || length > aPACKET_MAXDATA) return nullptr;
  aPacket* packet = sNew();
  if (!packet) return nullptr;
  packet->address = address;
  packet->dataSize = length;
  // Counting the wire length as collected makes IsComplete true for a built packet: size 3 gives
  // collected 5, equal to 3 + 2.
  packet->collected = static_cast<uint8_t>(length + 2);
  std::memcpy(packet->data, data, length);
  return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
  if (!aVALIDPACKET(packet) || packet->dataSize > aPACKET_MAXDATA) return nullptr;
  return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_Destroy(aPacket** packet) {
  if (!packet || !*packet) return aErrParam;
  (*packet)->check = 0;
  std::free(*packet);
  *packet = nullptr;
  return aErrNone;
}

aErr aPacket_Reset(aPacket* packet) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  packet->collected = 0;
  packet->address = 0;
  packet->dataSize = 0;
  std::memset(packet->data, 0, sizeof packet->data);
  return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  // The count stops one past the wire limit: letting it wrap would bring the
  // data index below zero for a receiver that keeps adding after an overrun.
  if (packet->collected > aPACKET_MAXWIRE) return aErrOverrun;
  packet->collected++;
  if (packet->collected > aPACKET_MAXWIRE) return aErrOverrun;
  // An address of 0 means none has arrived, so a zero address byte cannot be accepted.
  if (packet->address == 0) {
    if (byte == 0) return aErrPacket;
    packet->address = byte;
    return aErrNone;
  }
  if (packet->dataSize == 0) {
    packet->dataSize = byte;
    return byte > aPACKET_MAXDATA ? aErrPacket : aErrNone;
  }
  // With size 2, the fifth byte makes collected 5, above 4, and is refused.
  if (packet->collected > packet->dataSize + 2) return aErrPacket;
  // Address and size take the first two counts, so the first data byte arrives at collected 3 and
  // lands in data[0].
  packet->data[packet->collected - 3] = byte;
  return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
  return aVALIDPACKET(packet) && packet->collected == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, uint32_t size, uint32_t* length) {
  if (!aVALIDPACKET(packet) || !buffer) return aErrParam;
  // A size byte above 28 is kept for the caller to see but names bytes the
  // record does not have.
  if (packet->dataSize > aPACKET_MAXDATA) return aErrPacket;
  const uint32_t wire = packet->dataSize + 2u;
  if (size < wire) return aErrOverrun;
  buffer[0] = packet->address;
  buffer[1] = packet->dataSize;
  std::memcpy(buffer + 2, packet->data, packet->dataSize);
  if (length) *length = wire;
  return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd) { return sDataByte(packet, cmd, 0, 0xFF); }
// The option keeps its low six bits and the index its low five.
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) { return sDataByte(packet, option, 1, 0x3F); }
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) { return sDataByte(packet, index, 2, 0x1F); }

aLIB_END
