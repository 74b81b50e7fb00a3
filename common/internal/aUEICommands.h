/* The command bytes that are not entity (UEI) exchanges: link control, module
 * queries, upgrade and routing. The sharing server and the UEI helpers must
 * agree on them, so they live in one place. */
#ifndef _aUEICommands_H_
#define _aUEICommands_H_

#include <stdint.h>

inline bool aUEI_IsNotUEICommand(uint8_t command) {
  switch (command) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x08:
    case 0x09:
    case 0x17:
    case 0x18:
    case 0x49:
    case 0x5E:
    case 0x5F:
    case 0xAD:
    case 0xAF:
      return true;
    default:
      return false;
  }
}

#endif
