// -D --updates: for each device found, the build it runs beside the newest
// build on offer for it (from the update server, or from the store when the
// server cannot be reached), and whether that one is newer. Only reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/DiscoveredDevice.h"
#include "updater/UpdaterJson.h"

class UpdaterApp;
class UpdaterDisplayInterface;

struct DeviceUpdate {
  uint32_t serial = 0;
  std::string version;  // what the device runs, "2.10.4"
  uint32_t build = 0;
  bool offered = false;  // the source knows a build for the device
  std::string newestVersion;
  uint32_t newestBuild = 0;
  bool available = false;  // the newest is newer than what runs
};

struct UpdatesReport {
  bool fromServer = false;  // false: the server could not be reached; the store's builds
  std::string server;
  std::vector<DeviceUpdate> devices;
};

// Devices that could not be read (denied, in use) are left out: -D's table says why.
UpdatesReport findUpdates(UpdaterApp& app, const std::vector<DiscoveredDevice>& found);
void printUpdatesTable(UpdaterDisplayInterface* display, const UpdatesReport& report);
JsonDocument updatesJson(const UpdatesReport& report);
