// -U of several devices in one run: each device gets the update a single -U
// gives it (UpdaterApp::Update_Firmware, with its own display), devices on
// links of their own side by side, at most `jobs` at a time, and the devices
// behind one router one after another (they share its I2C bus). One device's
// failure never stops another; Ctrl-C stops every device where a single
// update would stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/CommandOutcome.h"
#include "updater/UpdaterJson.h"

class UpdaterApp;
class UpdaterDisplayInterface;

struct RackDevice {
  uint32_t serial = 0;
  uint32_t routerSerial = 0;  // 0: reached directly
};

// What every device's update is asked for (as the options of one -U).
struct RackRequest {
  uint32_t build = 0;  // 0: each device's own choice
  std::string birdFile;
  bool overrideModel = false;
  bool useUEIBytes = true;
  bool quiet = false;  // --json: information lines are left out
  int jobs = 4;
};

struct RackOutcome {
  std::vector<UpdateOutcome> devices;  // in the order asked
  int jobs = 0;
  double seconds = 0;
  bool ok() const;
};

// app gives the server, the store and the CA file; its display takes the
// summary afterwards.
RackOutcome updateRack(const UpdaterApp& app, const std::vector<RackDevice>& devices, const RackRequest& request);

// One row per device: serial, version before, version after, result, time.
void printRackSummary(UpdaterDisplayInterface* display, const RackOutcome& outcome);
JsonDocument rackJson(const RackOutcome& outcome);

// A device that ran the build it was given already: nothing was written.
bool alreadyCurrent(const UpdateOutcome& outcome);
