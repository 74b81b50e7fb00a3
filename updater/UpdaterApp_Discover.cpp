// -D: the devices attached over USB or reachable over TCP/IP, or those behind a
// routing device on its I2C network, each read briefly over its own connection.
#include "updater/UpdaterApp_Discover.h"

#include <arpa/inet.h>

#include <cstdio>

#include "CoreLatch.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"
#include "updater/DirectConfig.h"
#include "updater/TerminalText.h"
#include "updater/UpdaterApp.h"

using CoreLatch::I2CClass;
using CoreLatch::Module;
using CoreLatch::SystemClass;

namespace {

// readBuildNumber sends the query command with the build selector, and the reply must echo both as
// its first two bytes.
constexpr unsigned char kCmdModuleQuery = 0x49;
constexpr unsigned char kQueryBuild = 0xFF;
constexpr unsigned char kFirstBusAddress = 2;
// Only even addresses from 2 to 252 are probed.
constexpr unsigned char kLastBusAddress = 252;  // 254 is never probed
constexpr unsigned char kI2CSpeed = 3;
constexpr unsigned kNameCapacity = 256;

uint32_t localInterface() { return htonl(INADDR_LOOPBACK); }

// Every connection made here talks to the device directly.
CoreLatch::aEtherConfig directConfig() { return directLinkConfig(); }

// This discovery callback copies each spec into a new row in the vector passed as ref. It returns
// 1 for every device, whereas matchRouter returns 0 once it finds its serial.
uint8_t appendDevice(const linkSpec* spec, bool* found, void* ref) {
  DiscoveredDevice device;
  device.spec = *spec;
  static_cast<std::vector<DiscoveredDevice>*>(ref)->push_back(device);
  *found = true;
  return 1;
}

// This is the state shared with matchRouter through ref: the serial number wanted and whether it
// has been seen.
struct RouterSearch {
  uint32_t serial;
  bool matched;
};

uint8_t matchRouter(const linkSpec* spec, bool* found, void* ref) {
  auto* search = static_cast<RouterSearch*>(ref);
  // A device with a different serial number returns 1 and leaves found and matched untouched.
  if (spec->serial_num != search->serial) return 1;
  search->matched = true;
  *found = true;
  return 0;
}

// These rows are for USB devices that discovery lists as denied. Each row has type USB, error
// aErrPermission and denied set.
std::vector<DiscoveredDevice> deniedUsbDevices() {
  std::vector<uint32_t> serials(aDISCOVERY_MAX_USB);
  uint32_t count = 0;
  const aErr err = aDiscovery_ListDeniedUSB(serials.data(), static_cast<uint32_t>(serials.size()), &count);
  // A bus this user may not ask at all hides every device on it: one row,
  // without a serial number, says so.
  if (err == aErrPermission && count == 0) {
    count = 1;
    serials[0] = 0;
  }
  std::vector<DiscoveredDevice> list;
  // The loop also stops at the buffer size, so a count larger than the buffer cannot read past it.
  for (uint32_t i = 0; i < count && i < serials.size(); ++i) {
    DiscoveredDevice device;
    device.spec.type = USB;
    device.spec.serial_num = serials[i];
    device.error = aErrPermission;
    device.denied = true;
    list.push_back(device);
  }
  return list;
}

}  // namespace

const char* kDeniedText = "permission denied";

// This gives the label for the table heading; transport 0 (both transports) falls to "Unknown".
const char* transportName(int32_t transport) {
  switch (transport) {
    case USB:
      return "USB";
    case TCPIP:
      return "TCPIP";
    default:
      return "Unknown";
  }
}

std::string ipAddressText(uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  char text[24];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

std::string rowModelName(const DiscoveredDevice& device) {
  // TCPIP rows take their name from spec.model; other rows use modelName as set during discovery.
  return device.spec.type == TCPIP ? aDefs_GetModelName(device.spec.model) : device.modelName;
}

// The method returns 0 on any failure: no link, a failed send, a failed receive, or a reply that
// is not exactly 6 bytes long.
uint32_t readBuildNumber(Module& module) {
  CoreLatch::Link* link = module.getLink();
  if (!link) return 0;
  const unsigned char address = module.getModuleAddress();
  const unsigned char request[1] = {kQueryBuild};
  if (link->sendPacket(address, kCmdModuleQuery, 1, request) != aErrNone) return 0;
  const unsigned char match[2] = {kCmdModuleQuery, kQueryBuild};
  // On entry this is the length of the match prefix; on return it holds the length of the received
  // reply.
  unsigned char length = sizeof match;
  unsigned char reply[28] = {};
  if (link->receivePacket(address, match, &length, reply) != aErrNone || length != 6) return 0;
  // The build is bytes 2 to 5 of the reply, big-endian, after the two echoed bytes; for example,
  // reply 49 FF 00 00 01 2C gives 300.
  return uint32_t(reply[2]) << 24 | uint32_t(reply[3]) << 16 | uint32_t(reply[4]) << 8 | reply[5];
}

// The version, the module address and the router address are read in that order. The first failing
// call's error is returned, and fields set before it stay set.
aErr readModuleInfo(Module& module, DiscoveredDevice& device) {
  SystemClass system;
  system.init(&module, 0);
  unsigned int version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone) return err;
  device.versionMajor = aVersion_ParseMajor(version);
  device.versionMinor = aVersion_ParseMinor(version);
  device.versionPatch = aVersion_ParsePatch(version);
  unsigned char address = 0;
  if ((err = system.getModule(&address)) != aErrNone) return err;
  device.spec.module = address;
  if ((err = system.getRouter(&address)) != aErrNone) return err;
  device.spec.router = address;
  return aErrNone;
}

// This reads device.version* fields, so it must run after readModuleInfo has succeeded, as
// Discover_Devices ensures.
aErr readDeviceName(Module& module, DiscoveredDevice& device) {
  // Firmware before 2.10.4 keeps no name.
  if (!aVersion_IsAtLeastCompare(device.versionMajor, device.versionMinor, static_cast<uint8_t>(device.versionPatch), 2,
                                 10, 4))
    return aErrNone;
  SystemClass system;
  system.init(&module, 0);
  // Room for any name a device keeps: a name longer than a small buffer is no
  // failure of the device, and must not make its row say it is in use. A longer
  // one still is cut to what fits.
  unsigned char name[kNameCapacity];
  unsigned int count = 0;
  aErr err = system.getName(name, sizeof name, &count);
  // A name too long for the buffer is treated as success, so the row still shows the device rather
  // than the "in use" error.
  if (err == aErrMemory || err == aErrOverrun) err = aErrNone;
  if (err == aErrNone) device.deviceName.assign(reinterpret_cast<const char*>(name), count);
  return err;
}

// Transport 0 searches USB and then TCPIP. Denied USB rows are appended after every device the
// search found.
std::vector<DiscoveredDevice> UpdaterApp::Find_Devices(int32_t transport) {
  std::vector<DiscoveredDevice> found;
  const std::vector<int32_t> transports =
      transport == 0 ? std::vector<int32_t>{USB, TCPIP} : std::vector<int32_t>{transport};
  // Enumeration results are not checked; found holds whatever the callback appended.
  for (int32_t type : transports) aDiscovery_EnumerateModules(type, appendDevice, &found, localInterface());
  // Devices the search passed over because this user may not open them: each
  // gets a row of its own rather than vanishing from the table.
  if (transport == 0 || transport == USB) {
    for (DiscoveredDevice& denied : deniedUsbDevices()) found.push_back(denied);
  }
  return found;
}

std::vector<DiscoveredDevice> UpdaterApp::Discover_Devices(int32_t transport) {
  // Each device that is not denied is connected, read and disconnected one at a time. Any failure
  // is stored in that row's error field rather than stopping the loop.
  std::vector<DiscoveredDevice> found = Find_Devices(transport);
  for (DiscoveredDevice& device : found) {
    if (device.denied) continue;
    // The model name is set before connecting, so even a row that fails later keeps its name.
    device.modelName = aDefs_GetModelName(device.spec.model);
    Module module(2, 0);
    if (module.setConfig(directConfig()) != aErrNone) {
      displayPrint(display_, kDisplayError, "Failed to SET network configuration");
      continue;
    }
    device.error = module.connectFromSpec(device.spec);
    if (device.error == aErrNone) {
      // A failed build read only leaves build at 0; it does not set the row's error.
      device.build = readBuildNumber(module);
      device.error = readModuleInfo(module, device);
      // The name is read only after the version is known, because readDeviceName depends on it.
      if (device.error == aErrNone) device.error = readDeviceName(module, device);
    }
    // disconnect runs whether or not the connection succeeded.
    module.disconnect();
  }
  return found;
}

// This finds the routing device by serial number, connects to it, turns on routing and probes its
// I2C bus for other devices. routerTransport reports the transport the router was found on, or 0
// when it was not found.
std::vector<DiscoveredDevice> UpdaterApp::Discover_Network(uint32_t routerSerial, int32_t transport,
                                                           int32_t* routerTransport) {
  std::vector<DiscoveredDevice> found;
  // This is reset first so a caller sees 0 whenever the router is not found.
  if (routerTransport) *routerTransport = 0;
  // With transport 0, USB is tried before TCPIP and the first match fixes the transport. With no
  // match, FindModule below is called with 0.
  if (transport == 0) {
    for (int32_t type : {USB, TCPIP}) {
      RouterSearch search{routerSerial, false};
      aDiscovery_EnumerateModules(type, matchRouter, &search, localInterface());
      if (search.matched) {
        debugLog(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", routerSerial, type);
        transport = type;
        break;
      }
    }
  }
  linkSpec* routerSpecFound = aDiscovery_FindModule(transport, routerSerial, localInterface());
  if (!routerSpecFound) return found;
  // The spec is copied before the library's record is destroyed, and only the copy is used
  // afterwards.
  const linkSpec routerSpec = *routerSpecFound;
  aLinkSpec_Destroy(&routerSpecFound);
  // This is set as soon as the router is found, even if connecting to it fails below.
  if (routerTransport) *routerTransport = routerSpec.type;

  debugLog(DEBUG_Updater, "Found Link Module\n");
  Module router(2, 0);
  if (router.setConfig(directConfig()) != aErrNone) {
    displayPrint(display_, kDisplayError, "Failed to SET network configuration");
    return found;
  }
  aErr err = router.connectFromSpec(routerSpec);
  if (err != aErrNone) {
    displayPrint(display_, kDisplayError, "Error %d on connectFromSpec", err);
    return found;
  }
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  // Routing is turned on before the bus scan and turned off at the end. This early return happens
  // before it was enabled.
  if ((err = routerSystem.routeToMe(1)) != aErrNone) {
    displayPrint(display_, kDisplayError, "Error %d on route to me", err);
    router.disconnect();
    return found;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(kI2CSpeed);

  const unsigned char routerAddress = router.getModuleAddress();
  // With the router at 0x04, for example, the probes are 2, 6, 8 and so on up to 252.
  for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
    if (address == routerAddress) continue;
    debugLog(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    const unsigned char probe[2] = {0, 0};
    // A two-zero-byte write serves as a presence probe; a failed write means nothing answers at
    // that address.
    if (bus.write(static_cast<unsigned char>(address), sizeof probe, probe) != aErrNone) continue;

    debugLog(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module module(static_cast<unsigned char>(address), false, 0);
    // A configuration failure is only reported here; the connection is still attempted.
    if (module.setConfig(directConfig()) != aErrNone)
      displayPrint(display_, kDisplayError, "Failed to SET network configuration");
    if (module.connectThroughLinkModule(&router) != aErrNone) continue;
    SystemClass system;
    system.init(&module, 0);
    unsigned int serial = 0;
    // Without a serial number the address gets no row at all.
    if (system.getSerialNumber(&serial) != aErrNone) {
      module.disconnect();
      continue;
    }
    debugLog(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

    // Reached the way the router is, under the router's address and serial number.
    DiscoveredDevice device;
    // The row copies the router's spec, so the device is reached the same way the router is, then
    // its own fields are overwritten.
    device.spec = routerSpec;
    device.spec.serial_num = serial;
    device.spec.module = 0;
    device.spec.model = 0;
    device.spec.router = routerAddress;
    device.spec.router_serial_num = routerSpec.serial_num;
    device.busAddress = static_cast<uint16_t>(address);
    device.build = readBuildNumber(module);
    // On success, readModuleInfo replaces spec.module and spec.router with what the device itself
    // reports.
    device.error = readModuleInfo(module, device);
    unsigned char model = 0;
    // The model is read even when readModuleInfo failed, and a model error replaces that earlier
    // error.
    const aErr modelErr = system.getModel(&model);
    if (modelErr != aErrNone) {
      device.error = modelErr;
    } else {
      device.spec.model = model;
      device.modelName = aDefs_GetModelName(model);
    }
    module.disconnect();
    // A row is kept even with an error; printDeviceTable then shows it as in use.
    found.push_back(device);
  }

  // Routing is switched off again before the router connection is closed.
  routerSystem.routeToMe(0);
  router.disconnect();
  return found;
}

void UpdaterApp::printDeviceTable(UpdaterDisplayInterface* display, const std::vector<DiscoveredDevice>& list,
                                  int32_t transport) {
  displayPrint(display, kDisplayInfo, "Discovered Devices: (%s)", transportName(transport));
  if (list.empty()) {
    displayPrint(display, kDisplayInfo, "    No devices found.");
    return;
  }
  if (transport == USB)
    displayPrint(display, kDisplayInfo,
                 "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    displayPrint(display, kDisplayInfo,
                 "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                 "Device Name");
  for (const DiscoveredDevice& d : list) {
    const linkSpec& s = d.spec;
    // A name is whatever the device holds: shown safely, one row per device.
    const std::string name = terminalText(d.deviceName);
    // TCPIP rows always use the full layout; the denied and error checks apply only to other rows.
    if (s.type == TCPIP) {
      const std::string address = "[" + ipAddressText(s.ip_address) + "]";
      displayPrint(display, kDisplayInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                   s.serial_num, s.module, s.router, rowModelName(d).c_str(), d.versionMajor, d.versionMinor,
                   d.versionPatch, d.build, address.c_str(), name.c_str());
    } else if (d.denied) {
      // Denied rows are tested before the error branch because they also carry aErrPermission.
      displayPrint(display, kDisplayInfo, "    %s  [%s]", deniedSerialText(d).c_str(), kDeniedText);
    } else if (d.error != aErrNone) {
      displayPrint(display, kDisplayInfo,
                   "    %08X  [Error (%d): Device in use. Close all other Vexalind associated applications.]",
                   s.serial_num, d.error);
    } else {
      displayPrint(display, kDisplayInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                   s.serial_num, s.module, s.router, rowModelName(d).c_str(), d.versionMajor, d.versionMinor,
                   d.versionPatch, d.build, name.c_str());
    }
  }
  printDeniedHint(display, list);
}

std::string deniedSerialText(const DiscoveredDevice& device) {
  // Serial 0 is the placeholder row deniedSerialText shares with deniedUsbDevices.
  if (device.spec.serial_num == 0) return "????????";
  // This holds eight hex digits plus the terminator.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", device.spec.serial_num);
  return text;
}

// The hint is printed once, and only when at least one row is denied.
void printDeniedHint(UpdaterDisplayInterface* display, const std::vector<DiscoveredDevice>& list) {
  for (const DiscoveredDevice& d : list) {
    if (!d.denied) continue;
    // One line for all of them: the fix is the same for every device.
    displayPrint(display, kDisplayError,
                 "Permission denied: install the udev rule 60-corelatch.rules (in /usr/lib/udev/rules.d with the "
                 "package, else copy it to /etc/udev/rules.d), add your user to the plugdev group, log in again and "
                 "replug the device.");
    return;
  }
}
