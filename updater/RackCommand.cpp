/*
 * Runs an update of several devices from the command-line options. It first rejects option
 * combinations it cannot serve, then builds the device list: the -d serials as given, or with
 * --all whatever a USB or network search finds. With -G it downloads a build for each device in
 * turn. It then hands the list and one shared request to updateRack and prints the outcome as JSON
 * or as a table. The exit status is 1 if any download failed or any device did not end OK.
 */
#include "updater/RackCommand.h"

#include <cstdlib>
#include <string>

#include "updater/DownloadCommand.h"
#include "updater/RackUpdate.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterDisplay.h"
#include "updater/UpdaterOptions.h"

namespace {

// The devices named with -d, or with --all every device -D lists with the same
// -t and -r (devices the system does not let this user open are left out: -D
// says so). Without -r none is connected to before its own update, which reads
// and checks it anyway: reading each here, one after another, held up them all.
std::vector<RackDevice> rackDevices(UpdaterApp& app, CLI_Display* display, const UpdaterOptions& options) {
  std::vector<RackDevice> devices;
  if (!options.allDevices) {
    // Each named serial is paired with the one router serial, which is 0 when none was given, so
    // every listed device is reached the same way.
    for (uint32_t serial : options.deviceSerials) devices.push_back({serial, options.routerSerial});
    return devices;
  }
  // 0 stands for no transport given; the USB search then falls back to USB explicitly.
  const int32_t transport = options.transportGiven ? options.transport : 0;
  std::vector<DiscoveredDevice> found;
  if (options.routerSerial != 0) {
    displayPrint(display, kDisplayInfo, "Searching for CoreLatch Network devices connected to %08X",
                 options.routerSerial);
    found = app.Discover_Network(options.routerSerial, transport);
  } else {
    displayPrint(display, kDisplayInfo, "Searching for CoreLatch devices");
    found = app.Find_Devices(transport == 0 ? kTransportUSB : transport);
  }
  // Denied devices, entries without a serial number and the router's own serial are dropped, so
  // the router is never put on the list of its own devices.
  for (const DiscoveredDevice& d : found)
    if (!d.denied && d.spec.serial_num != 0 && d.spec.serial_num != options.routerSerial)
      devices.push_back({d.spec.serial_num, options.routerSerial});
  return devices;
}

}  // namespace

int runRackCommand(UpdaterApp& app, CLI_Display* display, const UpdaterOptions& options) {
  // -d and --all together are refused before any search runs.
  if (options.allDevices && !options.deviceSerials.empty()) {
    displayPrint(display, kDisplayError, "Name the devices with -d or take them all with --all, not both");
    return 1;
  }
  // An update must be asked for, the recovery transport is refused, and any command bit other than
  // update and get-build is refused; -G alone, for example, fails here because kCmdUpdate is
  // missing.
  if (!(options.commands & kCmdUpdate) || options.transport == kTransportRecover ||
      (options.commands & ~(kCmdUpdate | kCmdGetBuild))) {
    displayPrint(display, kDisplayError, "Several devices (-d S1,S2,... or --all) are taken only by -U and -G -U");
    return 1;
  }
  const std::vector<RackDevice> devices = rackDevices(app, display, options);
  if (devices.empty()) {
    displayPrint(display, kDisplayError, "No devices found to update");
    return 1;
  }
  std::string names;
  // This builds a comma-separated list, with no separator before the first serial.
  for (const RackDevice& d : devices) names += (names.empty() ? "" : ", ") + hex8Text(d.serial);
  displayPrint(display, kDisplayInfo, "Updating %zu devices: %s", devices.size(), names.c_str());

  int status = 0;
  if (options.commands & kCmdGetBuild) {
    for (const RackDevice& d : devices) {
      display->takeErrors();
      displayPrint(display, kDisplayInfo, "Retrieving firmware for device with serial number %08X", d.serial);
      const uint32_t stored = downloadForDevice(app, display, d.serial, options);
      // A failed download only marks the exit status; the update below still runs for every
      // device.
      if (stored == 0) status = 1;
    }
  }

  RackRequest request;
  // The build text is read as base 10, and an empty text gives 0, meaning each device's own
  // choice; text that does not start with digits also gives 0 through strtoul.
  request.build =
      options.buildText.empty() ? 0 : static_cast<uint32_t>(strtoul(options.buildText.c_str(), nullptr, 10));
  request.birdFile = options.birdFile;
  request.overrideModel = options.overrideModel;
  request.useUEIBytes = options.useUEIBytes;
  request.quiet = options.json;
  request.jobs = options.jobs;
  const RackOutcome outcome = updateRack(app, devices, request);
  if (options.json)
    printJson(rackJson(outcome));
  else
    printRackSummary(display, outcome);
  // A failed download keeps the status at 1 even when every update ends OK.
  return outcome.ok() ? status : 1;
}
