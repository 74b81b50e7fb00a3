/* The discovery entry points: the choice of search by link type and the
 * finders built on it. */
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

aLIB_END
