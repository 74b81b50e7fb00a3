/* What every search does with a device it found: hand it to the caller and count
 * it. Apart from the entry points, which run the searches. */
#include "internal/aDiscoveryScan.h"

aLIB_BEGIN

bool aDiscovery_Report(const linkSpec* spec, aDiscoveryModuleFoundProc callback, void* ref, uint8_t* count) {
  bool found = false;
  uint8_t more = callback(spec, &found, ref);
  if (found && *count < 255) ++*count;
  return more != 0;
}

aLIB_END
