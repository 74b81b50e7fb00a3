/* The packet log's ring record, which the owning link reads and switches. */
#ifndef aPACKETLOG_INTERNAL_H
#define aPACKETLOG_INTERNAL_H

#include "aPacketLog.h"

struct aPacketLog {
  uint8_t enabled;
  uint8_t* buffer;
  uint32_t size;  /* ring size in bytes */
  uint32_t head;  /* oldest entry */
  uint32_t tail;  /* where the next entry goes; head == tail means empty */
};

#endif
