/* Device links, named by process-wide integer ids: the link specifier shared
 * with discovery, the packet operations, and the create, reset and destroy
 * operations for each transport. */
#ifndef aLINK_H
#define aLINK_H

#include "aPacket.h"
#include "aPacketFifo.h"
#include "aStream.h"

/* How a device is reached. 0 marks a link over a caller-supplied stream. */
typedef enum {
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  AETHER = 4,
  AETHER_USB = 5,
  AETHER_TCPIP = 6,
  AETHER_SERIAL = 7
} linkType;

/* How to reach one device: 128 bytes, also the payload of discovery beacons.
 * Integers are little-endian except ip_address, which is in network order. */
typedef struct linkSpec {
  int32_t type; /* linkType */
  uint32_t serial_num;
  uint32_t module;
  uint32_t router;
  uint32_t router_serial_num;
  uint32_t model;
  union {
    uint32_t ip_address; /* network types */
    uint32_t usb_id;     /* USB: the serial number again */
    uint32_t baud_rate;  /* SERIAL: bits per second */
  };
  union {
    uint32_t ip_port;      /* network types: the rest is zero */
    char serial_port[100]; /* SERIAL: zero-terminated port name */
  };
} linkSpec;

#ifdef __cplusplus
static_assert(sizeof(linkSpec) == 128, "linkSpec is a fixed 128-byte record");
#else
_Static_assert(sizeof(linkSpec) == 128, "linkSpec is a fixed 128-byte record");
#endif

typedef enum {
  kLinkStopped = 0,
  kLinkStarting = 1,
  kLinkRunning = 2,
  kLinkStopping = 3,
  kLinkSyncing = 4,
  kLinkNoStream = 5,
  kLinkIOError = 6,
  kLinkQueueError = 8
} linkStatus;

aLIB_BEGIN

/* ---- Link specifiers */

/* A zeroed specifier with its type set; null without memory. */
aLIBEXPORT linkSpec* aLinkSpec_Create(int32_t type);
aLIBEXPORT linkSpec* aLinkSpec_Copy(linkSpec spec);
aLIBEXPORT aErr aLinkSpec_Destroy(linkSpec** spec);

/* ---- Packet operations. An id not in the table has no effect and gets the
 * answer given. */

/* kLinkNoStream for an unknown id. */
aLIBEXPORT linkStatus aLink_GetStatus(int32_t id);
/* Queues a copy for sending; the caller keeps its packet. aErrParam for an unknown id. */
aLIBEXPORT aErr aLink_PutPacket(int32_t id, const aPacket* packet);
/* The oldest received packet, or null; the caller destroys it. */
aLIBEXPORT aPacket* aLink_GetPacket(int32_t id);
aLIBEXPORT aPacket* aLink_GetFirst(int32_t id, aPacketFilter filter, void* ref);
aLIBEXPORT aPacket* aLink_AwaitPacket(int32_t id, uint32_t milliseconds);
/* Waits while the link runs; a link that is not running answers null at once. */
aLIBEXPORT aPacket* aLink_AwaitFirst(int32_t id, aPacketFilter filter, void* ref, uint32_t milliseconds);
/* Removes every received packet the filter accepts; answers how many (0 for an unknown id). */
aLIBEXPORT uint32_t aLink_DrainPackets(int32_t id, aPacketFilter filter, void* ref);
/* Every complete packet is offered to this filter first; a packet it takes is
 * neither queued nor answered as a heartbeat. Nulls clear it. The filter runs on
 * whichever thread reads the link's stream: the receive thread, or a caller
 * waiting in aLink_AwaitFirst or aLink_AwaitPacket (so it must not wait for
 * anything such a caller holds). */
aLIBEXPORT aErr aLink_InstallUserPacketFilter(int32_t id, aPacketFilter filter, void* ref);
aLIBEXPORT aErr aLink_EnablePooledPackets(int32_t id, uint8_t pooled);

/* Packet log sizes: 0 stands for the default, larger than the maximum is refused. */
#define aLINK_DEFAULT_LOG_SIZE 65536
#define aLINK_MAX_LOG_SIZE 67108864

/* Packet log: entry types aPACKETLOG_OUT, aPACKETLOG_IN, aPACKETLOG_TEXT. */
aLIBEXPORT aErr aLink_PacketDebug_SetLogSize(int32_t id, int32_t bytes);
aLIBEXPORT aErr aLink_PacketDebug_Enable(int32_t id);
aLIBEXPORT aErr aLink_PacketDebug_Disable(int32_t id);
aLIBEXPORT aErr aLink_PacketDebug_Write(int32_t id, uint8_t type, uint32_t length, const uint8_t* bytes);
/* On entry *length is the buffer size, on return the entry's length. */
aLIBEXPORT aErr aLink_PacketDebug_Read(int32_t id, uint8_t* type, uint32_t* length, uint8_t* buffer);

/* ---- Creation, reset and destroy. Creates answer the link id (new or shared),
 * 0 on failure; a failed create leaves no table entry. */

/* USB device by serial number (on the simulated bus when CORELATCH_USB_BUS names
 * one). Shared like TCP/IP links. A new link syncs with the device first; one
 * that does not answer within about two seconds is not made (0). */
aLIBEXPORT int32_t aLink_CreateUSB(uint32_t serialNumber);
/* TCP/IP device: address in network byte order. A link for the serial number is
 * shared (one more holder) unless a sharing server serves it (then 0). */
aLIBEXPORT int32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port);
/* Serial device with framed packets, 8N1. identifier names the link (the device's
 * serial number); baudRate in bits per second, one of 2400 ... 230400. */
aLIBEXPORT int32_t aLink_CreateSerial(uint32_t identifier, const char* portName, uint32_t baudRate);
/* A link over a stream the caller built; the link owns the stream from the call on
 * (also when the call fails). Such a link cannot be reset. */
aLIBEXPORT int32_t aLink_Create(aStream* stream);
/* A link to a link sharing server (address in network byte order, its
 * front-end port). With referenceId 0 every call makes a new client link; with
 * the id of a link in the table that link gets one more holder and its id is
 * answered (0 when it is not in the table). */
aLIBEXPORT int32_t aLink_CreateClient(uint32_t address, uint32_t port, int32_t referenceId);
/* Serves the device link to other processes and connects this process to it
 * as a client: answers the new client link's id (0 on failure), with *port set
 * to the server's port and *interfaceAddress to the address it serves on. The
 * client link holds the caller's share of the device link; destroying it lets
 * the device link (and the server) go when nobody else holds it. While served,
 * direct creates for the device answer 0.
 * localOnly 1 serves on 127.0.0.1 only. With 0 the server binds the given
 * interface (or the host's first) and announces itself on the network: anyone
 * who can reach that port can drive the device. */
aLIBEXPORT int32_t aLink_CreateServer(int32_t deviceId, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly);
/* One holder less; the last one tears the link down. Always zeroes *id. */
aLIBEXPORT aErr aLink_Destroy(int32_t* id);
/* Stops the link, rebuilds its stream to the same place and starts it afresh
 * (no user filter, no packet log, pooled writes off). */
aLIBEXPORT aErr aLink_Reset(int32_t id);

aLIB_END

#endif
