/*
 * Tests UEI packets by their command byte and flag bits, and reads big-endian integers from packet
 * bytes. Each packet test first requires 1 to aPACKET_MAXDATA data bytes, so reads at data[0] and
 * data[dataSize-1] stay in range. Every reader returns 0 or false for a null pointer instead of
 * reading.
 */
#include "aUEI.h"

#include <cstring>

#include "internal/aUEICommands.h"

namespace {

bool sNotUEICommand(uint8_t command) { return aUEI_IsNotUEICommand(command); }

// The upper bound keeps data[dataSize - 1] inside the packet's data array.
bool sHasData(const aPacket* packet) { return packet && packet->dataSize > 0 && packet->dataSize <= aPACKET_MAXDATA; }

}  // namespace

aLIB_BEGIN

bool aUEI_isNotUEIPayload(const aPacket* packet) { return sHasData(packet) && sNotUEICommand(packet->data[0]); }

bool aUEI_isUEIPayload(const aPacket* packet) { return sHasData(packet) && !sNotUEICommand(packet->data[0]); }

bool aUEI_isStreamPacket(const aPacket* packet) {
  // Both option flag bits must be clear, so get, set and acknowledgement packets are never counted
  // as stream packets.
  return sHasData(packet) && packet->dataSize >= 5 && !sNotUEICommand(packet->data[0]) &&
         (packet->data[1] & aUEI_ACK) == 0 && (packet->data[2] & aUEI_STREAM);
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
  return sHasData(packet) ? packet->data[packet->dataSize - 1] & aUEI_BYTES_SEQUENCE_MASK : 0;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
  return sHasData(packet) && (packet->data[packet->dataSize - 1] & aUEI_BYTES_CONTINUE);
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  // Checks only the size, without the other tests' range check.
  return packet && (packet->dataSize == 27 || packet->dataSize == 28);
}

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
  return bytes ? static_cast<uint16_t>((bytes[0] << 8) | bytes[1]) : 0;
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
  if (!bytes) return 0;
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// count is in 32-bit values, so the buffer must hold 4*count bytes. memcpy avoids unaligned
// stores. For example, bytes 00 00 01 02 become 258 in host order.
void aUEI_ModifyIntBuffer(uint8_t* buffer, uint32_t count) {
  if (!buffer) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t value = aUEI_RetrieveInt(buffer + 4 * i);
    std::memcpy(buffer + 4 * i, &value, 4);
  }
}

aLIB_END
