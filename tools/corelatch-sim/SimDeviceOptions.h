// The command line of the device mode (no --isp, no --sdp).
#pragma once

#include <string>
#include <vector>

#include "SimDescription.h"
#include "SimDiscovery.h"
#include "SimOptions.h"
#include "SimPorts.h"
#include "SimUsb.h"

namespace sim {

struct DeviceSettings {
  DeviceSettings();

  Description desc;  // from --device, then changed by the switches
  Faults faults;
  bool wantTcp = false, wantPty = false, trace = false;
  unsigned long tcpPort = 0;
  std::string bind = "127.0.0.1";
  std::string usbBus;
  std::vector<std::string> usbDevices;  // the items of each --usb-device
  std::vector<std::string> tcpDevices;  // the items of each --tcp-device
  UsbOptions usb;
  DiscoveryOptions discovery;
};

const OptionTable<DeviceSettings>& deviceOptions();
std::string deviceHelp();

// The settings the arguments give. A description that cannot be loaded ends
// the program with status 1, any other bad argument with status 2; --help
// prints the help and ends it with status 0.
DeviceSettings deviceSettings(int argc, char** argv);

// The items of one --usb-device applied to that device's description: its
// identity, and the firmware-update switches (without their "--") for it alone.
std::string applyUsbDeviceItems(const std::string& value, Description& desc);

// The items of one --tcp-device: those of --usb-device, and port=PORT (its TCP
// port; 0, the default, lets the system choose).
std::string applyTcpDeviceItems(const std::string& value, Description& desc, uint16_t& port);

}  // namespace sim
