/* Library-internal: the three discovery searches behind aDiscovery_EnumerateModules,
 * each with the same shape so that a transport's table row can name its search,
 * and the pieces of them that are worth testing on their own. Not installed. */
#ifndef aDISCOVERYSCAN_H
#define aDISCOVERYSCAN_H

#include "aDiscovery.h"

/* A search: calls callback once per device found, answers the number marked
 * found. networkInterface as for aDiscovery_EnumerateModules. Never throws
 * unless the callback does. */
typedef uint8_t (*aDiscoveryScanProc)(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);

aLIB_BEGIN

uint8_t aDiscovery_ScanUSB(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);
uint8_t aDiscovery_ScanTCPIP(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);
uint8_t aDiscovery_ScanBeacon(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);

/* Hands one specifier to the callback and counts it when marked found (up to
 * 255); answers whether the search goes on. */
bool aDiscovery_Report(const linkSpec* spec, aDiscoveryModuleFoundProc callback, void* ref, uint8_t* count);

/* The serial number a USB serial-number string stands for: "RFICB" + decimal +
 * ".A", or up to eight hexadecimal digits; 0 for any other text. */
uint32_t aDiscovery_SerialFromUSBText(const char* text);
/* Whether a product id belongs to a CoreLatch device (0x0000 to 0x0FFF), and
 * its model code: the low byte of 0x00XX, 0 otherwise. */
bool aDiscovery_IsDeviceProduct(uint16_t productId);
uint32_t aDiscovery_ModelFromProduct(uint16_t productId);

aLIB_END

#endif
