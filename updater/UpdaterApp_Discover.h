// Device discovery's reading of one device, and what the -D table and its JSON
// form share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/DiscoveredDevice.h"

namespace CoreLatch {
class Module;
}

// Reading one connected device: the build (0 when it cannot be read), then
// version, module and router addresses, then the name (firmware 2.10.4 on).
uint32_t readBuildNumber(CoreLatch::Module& module);
aErr readModuleInfo(CoreLatch::Module& module, DiscoveredDevice& device);
aErr readDeviceName(CoreLatch::Module& module, DiscoveredDevice& device);

// "USB", "TCPIP", or "Unknown" for any other transport.
const char* transportName(int32_t transport);

// A linkSpec's IPv4 address (network byte order) as dotted text.
std::string ipAddressText(uint32_t networkOrder);

// The model name a row shows: TCP/IP rows name the model code, other rows show
// the name read with the device (empty when it could not be read).
std::string rowModelName(const DiscoveredDevice& device);

// A device this user may not open: its row and JSON entry say so with this
// text, and the table ends with one line naming the fix.
extern const char* kDeniedText;                                // "permission denied"
std::string deniedSerialText(const DiscoveredDevice& device);  // "????????" when unknown
class UpdaterDisplayInterface;
void printDeniedHint(UpdaterDisplayInterface* display, const std::vector<DiscoveredDevice>& list);
