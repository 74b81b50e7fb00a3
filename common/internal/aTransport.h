/* The transport table: one row per way of reaching a device. The link engine
 * never knows which transport carries a link; creating, resetting and
 * discovering go through the row of the link's type.
 *
 * Adding a transport means adding a row (in the transport's own file, with
 * designated initialisers: every field named) and listing it in kTransports
 * (aLink_Transports.cpp), not editing a switch. */
#ifndef aTRANSPORT_H
#define aTRANSPORT_H

#include "aLink.h"
#include "internal/aDiscoveryScan.h"

#define aTRANSPORT_MAX_TYPES 4

/* Whether a create of a link the table already holds (same keys and type)
 * shares it. */
typedef enum {
  kShareExisting,     /* the create adds a holder to the existing link */
  kShareUnlessServed, /* the same, but a link a sharing server serves is refused */
  kNeverShare,        /* every create makes a link of its own */
} aTransportSharing;

/* What a create does once the link's threads run. */
typedef enum {
  kStartAtOnce, /* the link is made as soon as it runs */
  kSyncFirst,   /* it first syncs with the device and is not made when that never answers */
} aTransportStart;

typedef struct aTransport {
  /* For traces and tests: "USB", "TCP/IP", "serial", "caller stream". */
  const char* name;
  /* The linkTypes this row serves (0 is the link over a caller's stream). */
  int32_t types[aTRANSPORT_MAX_TYPES];
  uint32_t typeCount;
  /* Opens a stream to the device the specifier names; *stream stays null on
   * failure. Null for a row whose streams come from the caller. */
  aErr (*open)(const linkSpec* spec, aStream** stream);
  /* Opens the stream again for aLink_Reset, from the specifier the link was
   * made with. Null: the link cannot be reset (every attempt fails). */
  aErr (*reopen)(const linkSpec* spec, aStream** stream);
  /* The link-table keys of a link made from the specifier (ident0..2). */
  void (*keys)(const linkSpec* spec, int32_t idents[3]);
  /* Discovery's search for the devices reachable over this transport: hands
   * each one to the callback as it is found, so that a caller can stop at the
   * one it wants, and answers how many the callback marked found (the shape of
   * aDiscovery_EnumerateModules). Null: this transport's devices cannot be
   * searched for (serial ports). */
  aDiscoveryScanProc scan;
  aTransportStart start;
  aTransportSharing sharing;
} aTransport;

/* The rows, each defined in its transport's file. */
extern const aTransport aTransport_USB;
extern const aTransport aTransport_TCPIP;
extern const aTransport aTransport_Serial;
extern const aTransport aTransport_CallerStream;
extern const aTransport aTransport_SharingClient;

/* The row serving a linkType, or null. */
const aTransport* aTransport_ForType(int32_t type);
/* Every row, for discovery: *count gets their number. */
const aTransport* const* aTransport_All(uint32_t* count);

#endif
