/* Device discovery: which devices can be linked to, and how, one linkSpec per
 * device. Three searches, chosen by the link type: USB devices attached to this
 * host, TCP/IP devices answering a UDP multicast request on the local networks,
 * and link-sharing servers answering a UDP broadcast beacon. Also the
 * process-wide beacon interface setting that every beacon user of the process
 * (this search and the sharing server) changes under one lock. */
#ifndef aDISCOVERY_H
#define aDISCOVERY_H

#include "aLink.h"

/* Beacon search: UDP port, the probe the searcher repeats and how many 100 ms
 * receive attempts one search makes. */
#define aDISCOVERY_BEACON_PORT 8585
#define aDISCOVERY_BEACON_PROBE "CoreLatch2-Discovery"
#define aDISCOVERY_BEACON_ATTEMPTS 22
#define aDISCOVERY_BEACON_INTERVAL_MS 100

/* TCP/IP search: request group and port, reply port, and the wait for replies. */
#define aDISCOVERY_MULTICAST_GROUP "232.2.2.2"
#define aDISCOVERY_REQUEST_PORT 9888
#define aDISCOVERY_REPLY_PORT 9889
#define aDISCOVERY_MESSAGE_SIZE 16
#define aDISCOVERY_REPLY_WAIT_MS 2000

/* USB search: at most this many devices are reported. */
#define aDISCOVERY_MAX_USB 128

/* Bounds of the network searches besides their waits, so that a peer that
 * keeps answering cannot keep a search going: after this many answers handed
 * to the callback (each may be counted in the 8-bit answer), and for the
 * TCP/IP search this long after its requests went out, a search ends whatever
 * still comes. The beacon search ends after its attempts in any case. */
#define aDISCOVERY_MAX_ANSWERS 255
#define aDISCOVERY_SEARCH_LIMIT_MS 6000

/* Called once per device found. spec is valid only during the call. Setting
 * *found counts the device in the search's answer; answering 0 ends the search,
 * anything else goes on. A callback must not start a beacon search or a
 * sharing server (the beacon interface lock is held during beacon searches). */
typedef uint8_t (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* found, void* ref);

aLIB_BEGIN

/* Runs the search of the type (USB; TCPIP; AETHER to AETHER_SERIAL the beacon
 * search) and answers the number of devices the callback marked as found
 * (255 at most). The TCP/IP search waits until no reply has come for
 * aDISCOVERY_REPLY_WAIT_MS, the beacon search makes its receive attempts; both
 * stop at the bounds above. networkInterface: IPv4 address in network byte order; 0 and
 * 127.0.0.1 select each search's default (TCP/IP: every interface; beacon: this
 * host only). Other types, or no callback, answer 0 at once. */
aLIBEXPORT uint8_t aDiscovery_EnumerateModules(int32_t type, aDiscoveryModuleFoundProc callback, void* ref,
                                               uint32_t networkInterface);
/* The beacon search alone. */
aLIBEXPORT uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref,
                                                      uint32_t networkInterface);
/* The CoreLatch devices on this host's USB buses that this user may not open
 * (the system refused access: no rule grants it), which the USB search leaves
 * out. Up to capacity serial numbers go into serials, in bus order, 0 for a
 * device whose serial number the system does not show; *count gets how many
 * there are. aErrPermission when this user may not ask the USB bus at all
 * (nothing is listed then), aErrParam for a null count, else aErrNone. */
aLIBEXPORT aErr aDiscovery_ListDeniedUSB(uint32_t* serials, uint32_t capacity, uint32_t* count);
/* A new copy (free with aLinkSpec_Destroy) of the first device found with a
 * serial number other than 0; null when none was found. */
aLIBEXPORT linkSpec* aDiscovery_FindFirstModule(int32_t type, uint32_t networkInterface);
/* A new copy of the first device found with the serial number (the search
 * stops there); null when none was found, after the whole search. */
aLIBEXPORT linkSpec* aDiscovery_FindModule(int32_t type, uint32_t serialNumber, uint32_t networkInterface);
/* The IPv4 addresses (network byte order) of this host's broadcast-capable
 * interfaces, up to capacity; answers how many were stored (0 for a null array). */
aLIBEXPORT uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity);
/* Writes the dotted form of the address (network byte order) into buffer,
 * which is cleared first, and answers its length. 0 when size is 21 or less
 * (buffer untouched) or the conversion fails. */
aLIBEXPORT uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

/* The beacon interface setting: the interface beacons go out on and come in
 * from, as a dotted IPv4 address, "" (the default) or "*" (all), plus a saved
 * copy. One process-wide lock, not recursive, guards it; whoever changes the
 * setting holds the lock until it is put back. */
aLIBEXPORT const char* zBeaconInterface_get(void);
aLIBEXPORT const char* zBeaconInterface_getAndLock(void);
aLIBEXPORT const char* zBeaconInterface_getBackup(void);
aLIBEXPORT const char* zBeaconInterface_getBackupAndLock(void);
/* false for an invalid text, and then no lock is taken. */
aLIBEXPORT bool zBeaconInterface_setAndLock(const char* text);
/* Saves the current setting as the copy, then sets text; false (no lock) for
 * an invalid text. */
aLIBEXPORT bool zBeaconInterface_backupSetAndLock(const char* text);
/* Puts the saved copy back and releases the lock. */
aLIBEXPORT void zBeaconInterface_restoreAndUnlock(void);
aLIBEXPORT void zBeaconInterface_unlock(void);

aLIB_END

#endif
