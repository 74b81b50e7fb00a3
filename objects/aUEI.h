/* UEI packets: the typed entity value record, the byte layout of entity
 * requests, replies and stream samples inside a packet, and the helpers that
 * test and read such packets. */
#ifndef aUEI_H
#define aUEI_H

#include "aPacket.h"

/* Option byte flags. Both set: the device's acknowledgement of a set. */
#define aUEI_GET 0x40
#define aUEI_SET 0x80
#define aUEI_ACK 0xC0
#define aUEI_OPTION_MASK 0x3F
/* Specifier byte: index bits, the host-request bit, stream and error flags. */
#define aUEI_INDEX_MASK 0x1F
#define aUEI_REQUEST 0x20
#define aUEI_STREAM 0x40
#define aUEI_ERROR 0x80
/* Bytes form: value bytes per packet and the sequence byte's continue bit. */
#define aUEI_BYTES_PER_PACKET 24
#define aUEI_BYTES_CONTINUE 0x80
#define aUEI_BYTES_SEQUENCE_MASK 0x7F

/* Value kinds of a uei record (3 is not used). */
typedef enum { ueiTypeNone = 0, ueiTypeByte = 1, ueiTypeShort = 2, ueiTypeInt = 4, ueiTypeBytes = 5 } ueiType;

/* One typed entity value with its address: option and specifier as on the wire. */
typedef struct uei {
  uint8_t module;
  uint8_t command;
  uint8_t option;
  uint8_t specifier;
  union {
    uint8_t byteVal;
    uint16_t shortVal;
    uint32_t intVal;
    struct {
      uint8_t* data;
      uint32_t length;
    } bytes;
  } value;
  int32_t type; /* ueiType */
} uei;

aLIB_BEGIN

/* Commands that never carry entity packets (link control, raw commands). */
aLIBEXPORT bool aUEI_isNotUEIPayload(const aPacket* packet);
aLIBEXPORT bool aUEI_isUEIPayload(const aPacket* packet);
/* A value the device pushed by itself: at least 5 data bytes, an entity
 * command, no get/set flags, the stream bit in the specifier. */
aLIBEXPORT bool aUEI_isStreamPacket(const aPacket* packet);
/* Bytes form: sequence (bits 0-6) and continue bit of the last data byte. */
aLIBEXPORT uint8_t aUEI_getBytesSequence(const aPacket* packet);
aLIBEXPORT bool aUEI_getBytesContinue(const aPacket* packet);
/* 27 or 28 data bytes. */
aLIBEXPORT bool aUEI_getBytesFullPacket(const aPacket* packet);
/* Big-endian reads; 0 for a null pointer. */
aLIBEXPORT uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
aLIBEXPORT uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
/* count big-endian 32-bit values, turned into host order in place. */
aLIBEXPORT void aUEI_ModifyIntBuffer(uint8_t* buffer, uint32_t count);

aLIB_END

#endif
