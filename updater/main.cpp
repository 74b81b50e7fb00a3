// Updater: parses the command line, prepares the store directory and runs the
// requested commands in their fixed order.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aDirectory.h"
#include "server/HttpGet.h"
#include "store/UpdaterStore.h"
#include "updater/BuildNumber.h"
#include "updater/CommandOutcome.h"
#include "updater/DeviceUpdates.h"
#include "updater/DownloadCommand.h"
#include "updater/RackCommand.h"
#include "updater/SerialPortReason.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterDisplay.h"
#include "updater/UpdaterJson.h"
#include "updater/UpdaterOptions.h"

namespace {

const char* const kNotice = "Copyright (c) 2026 Vexalind. Keeps CoreLatch device firmware current.";

// The store directory, created with its parents; empty on failure.
std::string prepareStoreDirectory(UpdaterDisplayInterface* display, const UpdaterOptions& options) {
  std::string base = options.storeBase;
  char path[aFILE_MAXPATH];
  if (base.empty()) {
    char home[aFILE_MAXPATH];
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      debugLog(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
      return std::string();
    }
    // A home that does not exist is a mistake in the environment: the store
    // is not made in some place nobody expects.
    struct stat status {};
    if (stat(home, &status) != 0 || !S_ISDIR(status.st_mode)) {
      displayPrint(display, kDisplayError, "Home directory %s does not exist", home);
      return std::string();
    }
    if (aDirectory_JoinPath(path, sizeof path, home, ".vexalind") != aErrNone) return std::string();
    base = path;
  }
  errno = 0;
  if (aDirectory_JoinPath(path, sizeof path, base.c_str(), "updater") != aErrNone ||
      aDirectory_Ensure(path, 0755) != aErrNone) {
    const int why = errno;
    // A path too long to join is named as it was meant, not as the cut buffer.
    const std::string wanted = base + (base.empty() || base.back() == '/' ? "" : "/") + "updater";
    displayPrint(display, kDisplayError, "Could not find updater directory at %s", wanted.c_str());
    if (why != 0) displayPrint(display, kDisplayError, "%s", storeReason("create directory", wanted, why).c_str());
    return std::string();
  }
  return path;
}

// The status of a command line is the worst of its commands: a failed -G is
// not hidden by a -C or -I that follows it.
int runCommands(UpdaterApp& app, CLI_Display* display, UpdaterOptions& options) {
  int status = 0;
  const uint32_t commands = options.commands;
  // Each command's document carries the error lines that command printed.
  auto startCommand = [&] { display->takeErrors(); };
  if (manyDevices(options)) return runRackCommand(app, display, options);

  if (commands & kCmdFingerprint) {
    if (options.serialPort.empty()) {
      displayPrint(display, kDisplayError, "Must specify the serial port used for connecting");
      return 1;
    }
    startCommand();
    uint32_t words[4] = {0, 0, 0, 0};
    const bool ok =
        app.Get_Fingerprint(options.serialPort, 0xDEADDEAD, options.birdFile, options.baudRate, true, words);
    if (ok) {
      displayPrint(display, kDisplayInfo, "[ %08X %08X %08X %08X ]", words[0], words[1], words[2], words[3]);
    } else {
      displayPrint(display, kDisplayError, "Got no response from chip");
      printSerialPortReason(display, options.serialPort);
      status = 1;
    }
    if (options.json) {
      FingerprintOutcome outcome;
      outcome.serialPort = options.serialPort;
      outcome.ok = ok;
      if (ok) {
        outcome.chip = app.recoveryChipName();
        for (int i = 0; i < 4; ++i) outcome.words[size_t(i)] = words[i];
      }
      outcome.errors = display->takeErrors();
      printJson(fingerprintJson(outcome));
    }
  }

  if (commands & kCmdGetBuild) {
    if (options.deviceSerial == 0) {
      displayPrint(display, kDisplayError, "-G must specify a specific device via -d");
      displayPrint(display, kDisplayError, "--help for usage information");
      return 1;
    }
    startCommand();
    displayPrint(display, kDisplayInfo, "Retrieving firmware for device with serial number %08X", options.deviceSerial);
    if (options.buildText.empty()) {
      displayPrint(display, kDisplayInfo, "No build specified");
      displayPrint(display, kDisplayInfo, "Using Latest build");
    } else {
      displayPrint(display, kDisplayInfo, "Retrieving firmware build %s", options.buildText.c_str());
    }
    const uint32_t build = downloadForDevice(app, display, options.deviceSerial, options);
    if (build != 0) {
      options.buildText = std::to_string(build);
    } else {
      status = 1;
    }
  }

  if (commands & kCmdDiscover) {
    int32_t transport = options.transportGiven && options.transport != kTransportRecover ? options.transport : 0;
    std::vector<DiscoveredDevice> found;
    // What was searched: the router's own transport once it is found.
    int32_t searched = transport;
    if (options.routerSerial != 0) {
      displayPrint(display, kDisplayInfo, "Searching for CoreLatch Network devices connected to %08X",
                   options.routerSerial);
      int32_t routerTransport = 0;
      found = app.Discover_Network(options.routerSerial, transport, &routerTransport);
      if (routerTransport != 0) searched = routerTransport;
    } else {
      displayPrint(display, kDisplayInfo, "Searching for CoreLatch devices");
      if (transport == 0) transport = kTransportUSB;
      searched = transport;
      found = app.Discover_Devices(transport);
    }
    if (options.json)
      app.printDeviceJson(found, searched, options.routerSerial);
    else
      app.printDeviceTable(display, found, transport);
    if (options.showUpdates) {
      const UpdatesReport report = findUpdates(app, found);
      if (options.json)
        printJson(updatesJson(report));
      else
        printUpdatesTable(display, report);
    }
    return status;
  }

  if (commands & kCmdUpdate) {
    const uint32_t build =
        options.buildText.empty() ? 0 : static_cast<uint32_t>(strtoul(options.buildText.c_str(), nullptr, 10));
    app.setUseUEIBytes(options.useUEIBytes);
    startCommand();
    bool ok;
    if (options.transport == kTransportRecover) {
      ok = app.Recover_Firmware(options.serialPort, build, options.baudRate, options.deviceSerial, options.birdFile,
                                options.overrideModel);
      if (options.json) {
        RecoveryOutcome outcome = app.lastRecovery();
        outcome.errors = display->takeErrors();
        printJson(recoveryJson(outcome));
      }
    } else {
      if (options.deviceSerial == 0) {
        displayPrint(display, kDisplayError, "Must specify the specific device to be updated");
        return 1;
      }
      ok = app.Update_Firmware(options.deviceSerial, build, options.birdFile, options.moduleAddress,
                               options.routerSerial, options.overrideModel);
      if (options.json) {
        UpdateOutcome outcome = app.lastUpdate();
        outcome.errors = display->takeErrors();
        printJson(updateJson(outcome));
      }
    }
    return ok ? status : 1;
  }

  if (commands & (kCmdListBuilds | kCmdListLocal)) {
    const bool local = !(commands & kCmdListBuilds);
    if (options.deviceSerial == 0) {
      displayPrint(display, kDisplayError,
                   local ? "Error must supply a serial number for the List Local Builds command"
                         : "Error must supply a serial number for the List Builds command");
      printUsage(false, false);
      return 1;
    }
    bool ok = true;
    const BuildList list =
        local ? app.Get_BuildListLocal(options.deviceSerial, &ok) : app.Get_BuildList(options.deviceSerial, &ok);
    // A store that could not be read has said so: it is not an empty one.
    if (!options.json && (ok || !local))
      app.printBuildList(display, list, options.deviceSerial);
    else if (ok)  // a list that could not be read has said why on standard error
      app.printBuildJson(list, options.deviceSerial, local);
    return ok ? status : 1;
  }

  if (commands & kCmdCheck) {
    if (options.birdFile.empty()) {
      displayPrint(display, kDisplayError, "Error must supply a BIRD file (-f) for the Check command");
      printUsage(false, false);
      return 1;
    }
    return app.Check_BirdFile(options.birdFile) ? status : 1;
  }

  if (commands & kCmdInfo) return app.Show_DeviceInfo(options.deviceSerial) ? status : 1;

  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI_Display display;
  setProcessDisplay(&display);
  setDebugOutput(stderr);
  // libcurl's global state is set up here, before the download worker can exist.
  httpGlobalInit();

  UpdaterOptions options;
  const int parsed = parseOptions(&display, argc, argv, options);
  // Scripts read the JSON documents alone: information lines are left out,
  // errors still go to standard error, and so do the spinner and the progress
  // bar, where the user at the terminal still sees them.
  display.quietMessages = options.json;
  if (options.json) display.drawOn(stderr);

  displayPrint(&display, kDisplayInfo, "%s", versionLine().c_str());
  if (parsed != 0) {
    displayPrint(&display, kDisplayInfo, "%s", kNotice);
    printUsage(false, false);
    return 1;
  }
  if (options.helpRequested || (options.commands & ~kCmdHelp) == 0) {
    displayPrint(&display, kDisplayInfo, "%s", kNotice);
    printUsage(options.debugMaskGiven, options.helpRequested);
    return 0;
  }

  const std::string storeDirectory = prepareStoreDirectory(&display, options);
  if (storeDirectory.empty()) return 1;

  // The CA file is read by the HTTP library, which would wait forever on a FIFO.
  if (!options.caFile.empty()) {
    struct stat status {};
    if (stat(options.caFile.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      displayPrint(&display, kDisplayError, "CA certificate file %s is not a readable regular file",
                   options.caFile.c_str());
      return 1;
    }
  }

  UpdaterApp app(options.serverUrl, storeDirectory, &display);
  app.setCaFile(options.caFile);
  app.setJsonOutput(options.json);
  return runCommands(app, &display, options);
}
