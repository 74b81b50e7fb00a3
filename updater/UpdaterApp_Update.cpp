// -U over a device's own link: choosing the BIRD file, connecting directly or
// through a router, the transfer (one UpdateTransaction), the check that the
// device runs the new firmware afterwards, and the history in the store, which
// is written only once that check has passed. Every failure ends with one
// verdict line: where the update stopped, what the device is left doing, and
// what to do next.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "EntityClasses.h"
#include "aTime.h"
#include "aVersion.h"
#include "server/ServerCommClass.h"
#include "store/AttributesFile.h"
#include "store/UpdaterStore.h"
#include "updater/StoredBird.h"
#include "updater/BuildNumber.h"
#include "updater/DirectConfig.h"
#include "updater/FirmwareVersion.h"
#include "updater/UpdateTiming.h"
#include "updater/UpdateTransaction.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterApp_Discover.h"
#include "updater/UpdaterJson.h"
#include "updater/UpdaterUpdate.h"

using CoreLatch::Module;

namespace {

// Every connection of an update talks to the device directly.
CoreLatch::aEtherConfig updateConfig() { return directLinkConfig(); }

}  // namespace

// Gets its result in one of three ways: a named file is read as it is; otherwise "<build>.bird" is
// read from the device's store folder (build 1234 gives "1234.bird"); with download set, a failed
// read is followed by a download and a second read. When the store cannot be opened, an empty
// BirdFile comes back and nothing is thrown.
BirdFile UpdaterApp::load_bird(const char* tag, const std::string& birdFile, uint32_t serial, uint32_t build,
                               bool download) {
  std::unique_ptr<UpdaterStore> store = openStore(display_, storeDirectory_, "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    displayPrint(display_, kDisplayInfo, "%s from Birdfile: %s", tag, birdFile.c_str());
    return BirdFile(birdFile);
  }
  // Without a download nothing is saved, so no device folder is made for it.
  StoreItem device;
  // With download set, getDevice gives the device's folder; without it, a device the store does
  // not know gets an entry named by its serial text under the root, so the read below fails and
  // throws.
  if (download) {
    device = store->getDevice(serial);
  } else if (!store->FindDevice(serial, &device)) {
    device = StoreItem();
    device.parent = store->root();
    device.name = UpdaterStore::serialText(serial);
  }
  displayPrint(display_, kDisplayInfo, "%s firmware with build: %u", tag, build);
  const std::string fileName = std::to_string(build) + ".bird";
  try {
    return loadStoredBird(device, fileName);
  } catch (const std::runtime_error&) {
    // Only runtime_error is caught here; without download it becomes "Error reading birdfile", and
    // other exception types pass to the caller.
    if (!download) throw std::runtime_error("Error reading birdfile");
  }
  displayPrint(display_, kDisplayInfo, "Downloading firmware build %u", build);
  // The download's returned build is ignored: if no file was saved, the second loadStoredBird
  // throws to the caller.
  Download_Firmware(serial, std::to_string(build), false, false);
  return loadStoredBird(device, fileName);
}

// Fills update_ as it goes. It returns true only when the transfer is confirmed and recorded, or
// when the device already runs the chosen build.
bool UpdaterApp::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile, int32_t moduleAddress,
                                 uint32_t routerSerial, bool overrideModel) {
  // update_ is reset on each call, so no earlier command's fields carry over.
  update_ = UpdateOutcome();
  update_.serial = serial;
  update_.routerSerial = routerSerial;
  const uint32_t begun = aTime_GetMSTicks();
  auto elapsed = [&] { update_.seconds = (aTime_GetMSTicks() - begun) / 1000.0; };
  // This return comes before fail exists, so it sets no verdict and leaves update_.result as
  // reset.
  if (serial == 0) {
    displayPrint(display_, kDisplayError, "Update command must specify the specific device");
    return false;
  }
  // The one line every failure ends with.
  auto fail = [&](const std::string& where, const std::string& consequence, bool stopped = false) {
    // For where "while connecting" the line reads "Update of [<hex8Text(serial)>] failed while
    // connecting: " and then the consequence; stopped swaps in "stopped " and the result
    // "STOPPED".
    update_.verdict =
        "Update of [" + hex8Text(serial) + "] " + (stopped ? "stopped " : "failed ") + where + ": " + consequence;
    update_.result = stopped ? "STOPPED" : "FAILED";
    elapsed();
    displayPrint(display_, kDisplayError, "%s", update_.verdict.c_str());
    return false;
  };
  const std::string untouched = "nothing was written to the device";
  const std::string unrecorded =
      "the device runs the firmware, but the store's history does not say so; make the store writable and run "
      "the same command again to record it.";
  std::unique_ptr<UpdaterStore> store = openStore(display_, storeDirectory_, "Update_Firmware");
  if (!store) return fail("while opening the store", untouched + ".");
  // The device's folder, when the store has one; none is made before there is
  // something to save in it.
  StoreItem device;
  // A found entry counts only as a directory named by the serial's text. Anything else becomes an
  // empty StoreItem, whose attributes give the defaults below, and whose folder recordTransfer
  // makes later.
  const bool known = store->FindDevice(serial, &device) && device.kind == kStoreItemDirectory &&
                     device.name == UpdaterStore::serialText(serial);
  if (!known) device = StoreItem();
  const uint32_t start = aTime_GetMSTicks();

  // The server is asked only when neither a file nor a build was given.
  if (birdFile.empty() && build == 0) {
    HttpSettings settings;
    settings.caFile = caFile_;
    ServerCommClass comm(settings);
    std::string latestText, token;
    const bool asked = comm.QueryBuild(serial, latestText, token, serverUrl_.c_str());
    uint32_t latest = 0;
    // An answer that does not parse leaves latest at 0, so the server's build is ignored.
    if (!readBuildNumber(latestText, latest)) {
      debugLog(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestText.c_str());
      latest = 0;
    }
    // The server's build is taken only when the store already holds its file. The load is a probe
    // whose result is dropped, and an unknown device throws to reach the same message.
    if (latest != 0) {
      try {
        if (!known) throw std::runtime_error("no device folder");
        loadStoredBird(device, std::to_string(latest) + ".bird");
        build = latest;
      } catch (const std::runtime_error&) {
        displayPrint(display_, kDisplayInfo,
                     "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      }
    }
    // LATEST_DOWNLOAD wins over LATEST_TRANSFER, and each counts only in 1..UINT32_MAX. For
    // example, download 0 and transfer 1234 gives build 1234 and "Updating with the Latest
    // Transfer".
    if (build == 0) {
      const int64_t download = device.attributes.getInt("LATEST_DOWNLOAD", 0);
      const int64_t transfer = device.attributes.getInt("LATEST_TRANSFER", 0);
      // Without the server's word the store's history chooses: said so, since
      // a newer build may exist.
      const char* unasked =
          "The update server could not be asked for the latest build; build %u, the %s in the "
          "store, is installed.";
      if (download > 0 && download <= UINT32_MAX) {
        displayPrint(display_, kDisplayInfo, "Updating with the Latest Download");
        build = static_cast<uint32_t>(download);
        if (!asked) displayPrint(display_, kDisplayInfo, unasked, build, "latest download");
      } else if (transfer > 0 && transfer <= UINT32_MAX) {
        displayPrint(display_, kDisplayInfo, "Updating with the Latest Transfer");
        build = static_cast<uint32_t>(transfer);
        if (!asked) displayPrint(display_, kDisplayInfo, unasked, build, "latest transfer");
      } else {
        displayPrint(display_, kDisplayError, "Could not find valid build for this device.");
        return fail("while choosing the build", untouched + "; download one with -G, or name a file with -f.");
      }
    }
  }

  BirdFile bird;
  try {
    // download is false, so a build the store lacks is an error here rather than a download.
    bird = load_bird("Updating", birdFile, serial, build, false);
  } catch (const std::runtime_error& e) {
    displayPrint(display_, kDisplayError, "Failed to load bird file");
    // A BirdLoadError gives its own reason. Another error for a store build gets the generic
    // reason, and one for a named file gets no reason line.
    const auto* load = dynamic_cast<const BirdLoadError*>(&e);
    if (load)
      displayPrint(display_, kDisplayError, "Reason: %s", load->reason().c_str());
    else if (birdFile.empty())
      displayPrint(display_, kDisplayError, "Reason: the store holds no readable BIRD file for build %u", build);
    return fail("while loading the BIRD file", untouched + "; check the file with -C, or download the build with -G.");
  }
  update_.file = bird.path();
  // The build is recorded only when the store chose the file.
  if (birdFile.empty()) update_.build = build;
  // A file without firmware would restart the device into its loader and leave
  // it there, whatever the checks say.
  if (bird.blocksOfType(kBirdBlockFirmware).empty()) {
    displayPrint(display_, kDisplayError, "Birdfile failed validation");
    return fail("while checking the BIRD file", untouched + "; the file holds no firmware.");
  }
  // The file is personalised with the target's serial number before any connection is made.
  if (bird.hasSerialRecord()) {
    debugLog(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.insertSerialNumber(serial)) {
      debugLog(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return fail("while personalising the BIRD file", untouched + "; the file's serial-number record is damaged.");
    }
    debugLog(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  Module module(static_cast<unsigned char>(moduleAddress), 0);
  linkType type = USB, routerType = USB;
  const std::string notConnected =
      untouched + "; check that the device is attached and listed by -D, then run the same command again.";
  // A failed setConfig falls through to the shared check below and ends as "while connecting".
  aErr err = module.setConfig(updateConfig());
  if (err != aErrNone) {
    displayPrint(display_, kDisplayError, "Failed to SET network configuration");
  } else if (routerSerial != 0) {
    // With no address given, the router's network is searched. The last entry with this serial
    // wins, and bus address 0 means not found.
    if (moduleAddress == 0) {
      const std::vector<DiscoveredDevice> network = Discover_Network(routerSerial, 0);
      if (network.empty()) {
        displayPrint(display_, kDisplayError, "Unable to find modules on Network");
        return fail("while looking for the device behind its router", notConnected);
      }
      unsigned address = 0;
      for (const DiscoveredDevice& d : network)
        if (d.spec.serial_num == serial) address = d.busAddress;
      if (address == 0) {
        displayPrint(display_, kDisplayError,
                     "Module address required for indirect firmware update, could not find serial number "
                     "[0x%08X] on network",
                     serial);
        return fail("while looking for the device behind its router", notConnected);
      }
      module.setModuleAddress(static_cast<unsigned char>(address));
    }
    Module router(0, 0);
    err = router.setConfig(updateConfig());
    if (err != aErrNone) {
      displayPrint(display_, kDisplayError, "Failed to SET network configuration");
    } else {
      // The router's link type goes into routerType; type stays USB on this path, which is what
      // UpdateTarget receives along with routerSerial.
      if (connectUsbThenTcp(router, routerSerial, &routerType) != aErrNone) {
        displayPrint(display_, kDisplayError, "Failed to connect to link module [%08X]", routerSerial);
        return fail("while connecting to its router", notConnected);
      }
      err = module.connectThroughLinkModule(&router);
      if (err != aErrNone) displayPrint(display_, kDisplayError, "Failed to connect to module [%08X]", serial);
    }
  } else {
    err = connectUsbThenTcp(module, serial, &type);
    if (err != aErrNone) displayPrint(display_, kDisplayError, "Failed to connect to module [%08X]", serial);
  }
  if (err != aErrNone) {
    debugLog(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return fail("while connecting", notConnected);
  }
  // A routed update reports the router's transport.
  update_.transport = transportName(routerSerial != 0 ? routerType : type);

  std::string timingProblem;
  UpdateTransaction update(display_, module, bird, UpdateTarget{serial, type, routerSerial},
                           UpdateTiming::fromEnvironment(&timingProblem));
  // A problem in the timing settings is only logged; the transaction goes on with what
  // fromEnvironment returned.
  if (!timingProblem.empty()) debugLog(0, "%s\n", timingProblem.c_str());
  // Nothing has been written yet, so a mismatch leaves the device as it was.
  if (!update.check(overrideModel)) {
    displayPrint(display_, kDisplayError, "Birdfile failed validation");
    module.disconnect();
    return fail("while checking the BIRD file against the device", untouched + ".");
  }

  // A device that already runs the build it is asked for is not written again
  // (every write wears its flash); a history that does not say so is mended.
  FirmwareVersion fileVersion;
  const bool fileVersionKnown = FirmwareVersion::parse(bird.versionText(), &fileVersion);
  unsigned int version = 0, runningBuild = 0;
  // What the device runs is read only where something needs it: a device in
  // its loader may take its time to say it does not know.
  const bool mayBeCurrent = birdFile.empty() && !overrideModel && fileVersionKnown;
  // With JSON output the running version is read even when no skip is possible, so the before
  // fields are filled.
  const bool runningKnown = (mayBeCurrent || jsonOutput_) && update.readRunning(&version, &runningBuild) == aErrNone;
  if (runningKnown) {
    update_.versionBefore = version;
    update_.buildBefore = runningBuild;
  }
  // A skip needs the packed version to equal the file's version and the running build to equal the
  // chosen build; with a named file mayBeCurrent is false, so the transfer always runs.
  if (mayBeCurrent && runningKnown && FirmwareVersion::fromPacked(version) == fileVersion && runningBuild == build) {
    module.disconnect();
    update_.versionAfter = version;
    update_.buildAfter = runningBuild;
    const std::string name = std::to_string(build) + ".bird";
    // When the history already names this file, nothing is written anywhere; otherwise
    // recordTransfer mends the history without touching the device.
    if (device.attributes.getString("LATEST_TRANSFER") == name) {
      displayPrint(display_, kDisplayInfo,
                   "Device [%08X] already runs firmware %s (build %u); nothing to install (-OVERRIDE installs it "
                   "again).",
                   serial, fileVersion.text().c_str(), build);
      update_.result = "OK";
      elapsed();
      return true;
    }
    if (!recordTransfer(*store, serial, device, name)) return fail("while recording the transfer", unrecorded);
    update_.result = "OK";
    elapsed();
    displayPrint(display_, kDisplayInfo,
                 "Device [%08X] already runs firmware %s (build %u); recorded it in the device's history.", serial,
                 fileVersion.text().c_str(), build);
    return true;
  }

  // The firmware is sent only after the loader went through; the phase reached is recorded either
  // way.
  err = update.transferLoader();
  if (err == aErrNone) err = update.transferFirmware(useUEIBytes_);
  update_.phase = updatePhaseName(update.phase());
  if (err != aErrNone) {
    debugLog(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    module.disconnect();
    // The transaction supplies the verdict's where and consequence; interrupted turns it into a
    // "stopped" verdict.
    return fail(update.where(), update.consequence(), update.interrupted());
  }
  // Set once the transfer succeeded, even if the confirmation below then fails.
  update_.installed = true;

  err = update.confirm(&version, &runningBuild);
  update_.phase = updatePhaseName(update.phase());
  // aErrVersion still shows what the device now runs, but it fails below with the transaction's
  // verdict, and the history is not written.
  if (err == aErrNone || err == aErrVersion) {
    displayPrint(display_, kDisplayInfo, "Device [%08X] now runs firmware %s (build %u)", serial,
                 FirmwareVersion::fromPacked(version).text().c_str(), runningBuild);
    update_.versionAfter = version;
    update_.buildAfter = runningBuild;
  }
  if (err != aErrNone) return fail(update.where(), update.consequence());
  // The history gets "<build>.bird" for a store file, or the named file's path as it was given.
  if (!recordTransfer(*store, serial, device, birdFile.empty() ? std::to_string(build) + ".bird" : birdFile))
    return fail("while recording the transfer", unrecorded);
  debugLog(DEBUG_Updater, "Updating device firmware: \n");
  displayPrint(display_, kDisplayInfo, "Update time: %.4f sec", (aTime_GetMSTicks() - start) / 1000.0);
  update_.result = "OK";
  elapsed();
  return true;
}

// The history keys of a transfer, in the device's folder (made now when the
// store has none).
bool UpdaterApp::recordTransfer(UpdaterStore& store, uint32_t serial, StoreItem& device, const std::string& name) {
  // Only when the device has no folder yet is getDevice called; a runtime_error from it is
  // reported and turns into the "unrecorded" verdict.
  if (device.kind != kStoreItemDirectory) {
    try {
      device = store.getDevice(serial);
    } catch (const std::runtime_error& e) {
      displayPrint(display_, kDisplayError, "Could not create the store directory for device %08X: %s", serial,
                   e.what());
      return false;
    }
  }
  // Both keys are set in memory first; nothing reaches the file until save, and a failed save
  // returns false with both values unsaved.
  device.attributes.set("LATEST_TRANSFER", name);
  device.attributes.set("LAST_TRANSFER_DATE", localTimeText());
  const aErr saved = device.attributes.save();
  if (saved != aErrNone) {
    displayPrint(display_, kDisplayError, "Failed to record the transfer in %s with %d",
                 device.attributes.fileName().c_str(), static_cast<int>(saved));
    return false;
  }
  return true;
}
