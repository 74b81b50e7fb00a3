/* USB search: the CoreLatch devices on this host's USB buses, through the USB
 * access table (libusb, or the simulated bus). A device counts when it has the
 * vendor's id, a product id of the device range and the vendor interface (the
 * interface the USB stream claims); one whose descriptors cannot be read is
 * passed over. A composite device is one device here, named by its own
 * serial-number string. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "internal/aDiscoveryScan.h"
#include "internal/aUSB.h"

namespace {

struct Found {
  uint32_t serial;
  uint32_t model;
};

bool allDigits(const char* begin, const char* end, int (*isDigit)(int)) {
  if (begin == end) return false;
  for (const char* p = begin; p < end; ++p)
    if (!isDigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

/* The present devices; the list is asked again when it grew past the room.
 * *err (when given) gets the list's failure. */
std::vector<aUSBDeviceInfo> listDevices(aErr* err = nullptr) {
  const aUSBOps* ops = aUSB_Ops();
  std::vector<aUSBDeviceInfo> devices(256);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t count = 0;
    const aErr listed = ops->list(devices.data(), static_cast<uint32_t>(devices.size()), &count);
    if (err) *err = listed;
    if (listed != aErrNone) return {};
    if (count <= devices.size()) {
      devices.resize(count);
      return devices;
    }
    devices.resize(count + 16);
  }
  return devices;
}

}  // namespace

aLIB_BEGIN

uint32_t aDiscovery_SerialFromUSBText(const char* text) {
  if (!text) return 0;
  size_t n = strlen(text);
  if (n >= 2 && strcmp(text + n - 2, ".A") == 0) {
    // Older devices: "RFICB" and the serial number in decimal.
    if (n < 8 || strncmp(text, "RFICB", 5) != 0 || !allDigits(text + 5, text + n - 2, isdigit)) return 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text + 5, &end, 10);
    return v > 0xFFFFFFFFull || n - 7 > 10 ? 0 : static_cast<uint32_t>(v);
  }
  if (n > 8 || !allDigits(text, text + n, isxdigit)) return 0;
  return static_cast<uint32_t>(strtoul(text, nullptr, 16));
}

bool aDiscovery_IsDeviceProduct(uint16_t productId) { return productId <= 0x0FFF; }

uint32_t aDiscovery_ModelFromProduct(uint16_t productId) { return productId <= 0x00FF ? productId : 0; }

uint8_t aDiscovery_ScanUSB(aDiscoveryModuleFoundProc callback, void* ref, uint32_t) {
  std::vector<Found> table;
  for (const aUSBDeviceInfo& d : listDevices()) {
    if (!d.readable || !d.vendorInterface || !aDiscovery_IsDeviceProduct(d.productId)) continue;
    uint32_t serial = aDiscovery_SerialFromUSBText(d.serialText);
    if (serial == 0) continue;
    uint32_t model = aDiscovery_ModelFromProduct(d.productId);
    bool seen = false;
    for (Found& f : table) {
      if (f.serial != serial) continue;
      f.model = model;
      seen = true;
      break;
    }
    if (!seen && table.size() < aDISCOVERY_MAX_USB) table.push_back({serial, model});
  }
  uint8_t count = 0;
  for (const Found& f : table) {
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = USB;
    spec.serial_num = f.serial;
    spec.model = f.model;
    spec.usb_id = f.serial;
    if (!aDiscovery_Report(&spec, callback, ref, &count)) break;
  }
  return count;
}

aErr aDiscovery_ListDeniedUSB(uint32_t* serials, uint32_t capacity, uint32_t* count) {
  if (!count) return aErrParam;
  *count = 0;
  aErr err = aErrNone;
  for (const aUSBDeviceInfo& d : listDevices(&err)) {
    // The devices the search would have offered, had it been let in.
    if (!d.denied || !d.vendorInterface || !aDiscovery_IsDeviceProduct(d.productId)) continue;
    if (serials && *count < capacity) serials[*count] = aDiscovery_SerialFromUSBText(d.serialText);
    ++*count;
  }
  return err == aErrPermission ? aErrPermission : aErrNone;
}

aLIB_END
