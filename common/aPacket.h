/* Device-link packets: the record, its byte-wise assembly and getters, and the
 * link-control packets. */
#ifndef aPACKET_H
#define aPACKET_H

#include "aError.h"

#define aPACKET_CHECK 0xBEEF
#define aPACKET_MAXDATA 28
/* address + size + data */
#define aPACKET_MAXWIRE (aPACKET_MAXDATA + 2)

/* Link-control packets (address byte). */
#define cmdSYNC 0xAD
#define cmdFORCEROUTE 0xAF
/* Command byte of a heartbeat packet (data byte 0). */
#define cmdHEARTBEAT 0

typedef struct aPacket {
  uint16_t check;    /* aPACKET_CHECK while valid */
  uint8_t collected; /* wire bytes added so far, address and size included */
  uint8_t address;   /* first wire byte */
  uint8_t dataSize;  /* second wire byte, 0..28 */
  uint8_t data[aPACKET_MAXDATA];
} aPacket;

/* Selection filter over a packet (valid only during the call); non-zero takes it. */
typedef uint8_t (*aPacketFilter)(const aPacket* packet, void* ref);

aLIB_BEGIN

aLIBEXPORT aPacket* aPacket_Create(void);
/* Null for a null data pointer, a length above 28 or no memory. */
aLIBEXPORT aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
/* Null for an invalid source or one whose dataSize exceeds 28. */
aLIBEXPORT aPacket* aPacket_Copy(const aPacket* packet);
/* Frees and nulls; the check word is not tested. aErrParam for null pointers. */
aLIBEXPORT aErr aPacket_Destroy(aPacket** packet);
aLIBEXPORT aErr aPacket_Reset(aPacket* packet);
/* Adds one received wire byte: aErrOverrun past 30 bytes, aErrPacket for a zero
 * address byte, a size above 28 or a byte beyond the announced size. */
aLIBEXPORT aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
aLIBEXPORT bool aPacket_IsComplete(const aPacket* packet);
/* Wire bytes (address, size, data) into buffer; length gets dataSize + 2 when
 * given. aErrOverrun (nothing written) when size is too small. */
aLIBEXPORT aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, uint32_t size, uint32_t* length);
aLIBEXPORT aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);
aLIBEXPORT aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aLIBEXPORT aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);
aLIBEXPORT bool aVALIDPACKET(const aPacket* packet);

aLIB_END

#endif
