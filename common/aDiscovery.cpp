/* The discovery entry points: the choice of search by link type, the finders
 * built on it, and the host's interface list. */
#include <arpa/inet.h>
#include <string.h>

#include "internal/aBeacon.h"
#include "internal/aDiscoveryScan.h"
#include "internal/aTransport.h"

namespace {

/* The search of the transport row that serves the type (sharing servers: the
 * beacon search of the client row). */
aDiscoveryScanProc scanOf(int32_t type) {
  const aTransport* row = aTransport_ForType(type);
  return row ? row->scan : nullptr;
}

/* A callback that throws ends the search; nothing crosses the C boundary. */
uint8_t runScan(aDiscoveryScanProc scan, aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface) {
  if (!scan || !callback) return 0;
  try {
    return scan(callback, ref, networkInterface);
  } catch (...) {
    return 0;
  }
}

struct Wanted {
  bool anySerial;
  uint32_t serial;
  linkSpec* copy;
};

uint8_t takeWanted(const linkSpec* spec, bool* found, void* ref) {
  Wanted* w = static_cast<Wanted*>(ref);
  if (w->anySerial ? spec->serial_num == 0 : spec->serial_num != w->serial) return 1;
  w->copy = aLinkSpec_Copy(*spec);
  *found = true;
  return 0;
}

linkSpec* find(int32_t type, bool anySerial, uint32_t serial, uint32_t networkInterface) {
  Wanted w{anySerial, serial, nullptr};
  runScan(scanOf(type), takeWanted, &w, networkInterface);
  return w.copy;
}

}  // namespace

aLIB_BEGIN

bool aDiscovery_Report(const linkSpec* spec, aDiscoveryModuleFoundProc callback, void* ref, uint8_t* count) {
  bool found = false;
  uint8_t more = callback(spec, &found, ref);
  if (found && *count < 255) ++*count;
  return more != 0;
}

uint8_t aDiscovery_EnumerateModules(int32_t type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
  return runScan(scanOf(type), callback, ref, networkInterface);
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface) {
  return runScan(aDiscovery_ScanBeacon, callback, ref, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(int32_t type, uint32_t networkInterface) {
  return find(type, true, 0, networkInterface);
}

linkSpec* aDiscovery_FindModule(int32_t type, uint32_t serialNumber, uint32_t networkInterface) {
  return find(type, false, serialNumber, networkInterface);
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  if (!addresses) return 0;
  aCzmq_Prepare();
  ziflist_t* list = ziflist_new();
  if (!list) return 0;
  uint32_t stored = 0;
  for (const char* name = ziflist_first(list); name && stored < capacity; name = ziflist_next(list)) {
    in_addr address;
    if (inet_pton(AF_INET, ziflist_address(list), &address) == 1) addresses[stored++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return stored;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
  // Room for the longest dotted text and more, as the callers have always given.
  if (!buffer || size <= 21) return 0;
  memset(buffer, 0, size);
  in_addr a;
  a.s_addr = address;
  if (!inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size))) return 0;
  return static_cast<uint32_t>(strlen(buffer));
}

aLIB_END
