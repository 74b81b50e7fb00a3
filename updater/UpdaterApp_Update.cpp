// -U over a device's own link: choosing the BIRD file, connecting directly or
// through a router, the transfer, the history in the store, and the check that
// the device runs the new firmware afterwards.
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
#include "updater/BuildNumber.h"
#include "updater/DirectConfig.h"
#include "updater/UpdaterApp.h"
#include "updater/UpdaterUpdate.h"

using CoreLatch::Module;

namespace {

constexpr int kLoaderReconnectAttempts = 15;
constexpr uint32_t kLoaderReconnectDelayMs = 1000;
// After the loader was started: how long the device may take to drop its link
// while it restarts into the loader.
constexpr uint32_t kLoaderDropWaitMs = 2000;
// After the reboot: how long the device may take to come back with its new firmware.
constexpr uint32_t kConfirmWaitMs = 20000;
constexpr uint32_t kConfirmRetryMs = 500;

// Every connection of an update talks to the device directly.
CoreLatch::aEtherConfig updateConfig() { return directLinkConfig(); }

// Over USB, else over TCP/IP when USB does not find the device; *type says which.
aErr connectDirect(Module& module, uint32_t serial, linkType* type) {
  *type = USB;
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) {
    *type = TCPIP;
    err = module.connect(TCPIP, serial);
  }
  return err;
}

aErr connectRouter(Module& router, uint32_t routerSerial) {
  aErr err = router.connect(USB, routerSerial);
  if (err == aErrNotFound) err = router.connect(TCPIP, routerSerial);
  return err;
}

// The device's link goes down while it restarts; true when it did within ms.
bool waitForDrop(Module& module, uint32_t ms) {
  const uint32_t start = aTime_GetMSTicks();
  while (module.isConnected()) {
    if (aTime_GetMSTicks() - start >= ms) return false;
    aTime_MSSleep(10);
  }
  return true;
}

}  // namespace

BirdFile UpdaterApp::load_bird(const char* tag, const std::string& birdFile, uint32_t serial, uint32_t build,
                               bool download) {
  std::unique_ptr<UpdaterStore> store = openStore(display_, storeDirectory_, "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    displayPrint(display_, kDisplayInfo, "%s from Birdfile: %s", tag, birdFile.c_str());
    return BirdFile(birdFile);
  }
  const StoreItem device = store->getDevice(serial);
  displayPrint(display_, kDisplayInfo, "%s firmware with build: %u", tag, build);
  const std::string fileName = std::to_string(build) + ".bird";
  try {
    return store->loadBird(device, fileName);
  } catch (const std::runtime_error&) {
    if (!download) throw std::runtime_error("Error reading birdfile");
  }
  displayPrint(display_, kDisplayInfo, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return store->loadBird(device, fileName);
}

bool UpdaterApp::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile, int32_t moduleAddress,
                                 uint32_t routerSerial, bool overrideModel) {
  if (serial == 0) {
    displayPrint(display_, kDisplayError, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = openStore(display_, storeDirectory_, "Update_Firmware");
  if (!store) return false;
  // The history goes into the device's own directory, made now when the store
  // has none, never into an attributes file of the current directory.
  StoreItem device;
  const bool known = store->FindDevice(serial, &device) && device.kind == kStoreItemDirectory &&
                     device.name == UpdaterStore::serialText(serial);
  if (!known) {
    try {
      device = store->getDevice(serial);
    } catch (const std::runtime_error& e) {
      displayPrint(display_, kDisplayError, "Could not create the store directory for device %08X: %s", serial,
                   e.what());
      return false;
    }
  }
  const uint32_t start = aTime_GetMSTicks();

  if (birdFile.empty() && build == 0) {
    HttpSettings settings;
    settings.caFile = caFile_;
    ServerCommClass comm(settings);
    std::string latestText, token;
    comm.QueryBuild(serial, latestText, token, serverUrl_.c_str());
    uint32_t latest = 0;
    if (!readBuildNumber(latestText, latest)) {
      debugLog(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestText.c_str());
      latest = 0;
    }
    if (latest != 0) {
      try {
        store->loadBird(device, std::to_string(latest) + ".bird");
        build = latest;
      } catch (const std::runtime_error&) {
        displayPrint(display_, kDisplayInfo,
                     "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      }
    }
    if (build == 0) {
      const int64_t download = device.attributes.getInt("LATEST_DOWNLOAD", 0);
      const int64_t transfer = device.attributes.getInt("LATEST_TRANSFER", 0);
      if (download > 0 && download <= UINT32_MAX) {
        displayPrint(display_, kDisplayInfo, "Updating with the Latest Download");
        build = static_cast<uint32_t>(download);
      } else if (transfer > 0 && transfer <= UINT32_MAX) {
        displayPrint(display_, kDisplayInfo, "Updating with the Latest Transfer");
        build = static_cast<uint32_t>(transfer);
      } else {
        displayPrint(display_, kDisplayError, "Could not find valid build for this device.");
        return false;
      }
    }
  }

  BirdFile bird;
  try {
    bird = load_bird("Updating", birdFile, serial, build, false);
  } catch (const std::runtime_error&) {
    displayPrint(display_, kDisplayError, "Failed to load bird file");
    return false;
  }
  // A file without firmware would restart the device into its loader and leave
  // it there, whatever the checks say.
  if (bird.blocksOfType(kBirdBlockFirmware).empty()) {
    displayPrint(display_, kDisplayError, "Birdfile failed validation");
    return false;
  }
  if (bird.hasSerialRecord()) {
    debugLog(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.insertSerialNumber(serial)) {
      debugLog(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return false;
    }
    debugLog(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  Module module(static_cast<unsigned char>(moduleAddress), 0);
  linkType type = USB;
  aErr err = module.setConfig(updateConfig());
  if (err != aErrNone) {
    displayPrint(display_, kDisplayError, "Failed to SET network configuration");
  } else if (routerSerial != 0) {
    if (moduleAddress == 0) {
      const std::vector<DiscoveredDevice> network = Discover_Network(routerSerial, 0);
      if (network.empty()) {
        displayPrint(display_, kDisplayError, "Unable to find modules on Network");
        return false;
      }
      unsigned address = 0;
      for (const DiscoveredDevice& d : network)
        if (d.spec.serial_num == serial) address = d.busAddress;
      if (address == 0) {
        displayPrint(display_, kDisplayError,
                     "Module address required for indirect firmware update, could not find serial number "
                     "[0x%08X] on network",
                     serial);
        return false;
      }
      module.setModuleAddress(static_cast<unsigned char>(address));
    }
    Module router(0, 0);
    err = router.setConfig(updateConfig());
    if (err != aErrNone) {
      displayPrint(display_, kDisplayError, "Failed to SET network configuration");
    } else {
      if (connectRouter(router, routerSerial) != aErrNone) {
        displayPrint(display_, kDisplayError, "Failed to connect to link module [%08X]", routerSerial);
        return false;
      }
      err = module.connectThroughLinkModule(&router);
      if (err != aErrNone) displayPrint(display_, kDisplayError, "Failed to connect to module [%08X]", serial);
    }
  } else {
    err = connectDirect(module, serial, &type);
    if (err != aErrNone) displayPrint(display_, kDisplayError, "Failed to connect to module [%08X]", serial);
  }

  if (err == aErrNone && !overrideModel && !UpdateFirmware(display_, bird, module, serial)) {
    displayPrint(display_, kDisplayError, "Birdfile failed validation");
    return false;
  }
  if (err == aErrNone) err = _transfer_loader(display_, module, bird);
  if (err == aErrNone && routerSerial == 0 && waitForDrop(module, kLoaderDropWaitMs)) {
    // The loader restarted the device: it comes back on the link it left by.
    module.disconnect();
    for (int attempt = 1; attempt <= kLoaderReconnectAttempts; ++attempt) {
      if (attempt % 3 == 0) debugLog(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      module.discoverAndConnect(type, serial);
      if (module.isConnected()) break;
      aTime_MSSleep(kLoaderReconnectDelayMs);
    }
  }
  if (err == aErrNone) err = _transfer_firmware(display_, module, bird, routerSerial != 0, useUEIBytes_);
  if (err != aErrNone) {
    debugLog(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  device.attributes.set("LATEST_TRANSFER", birdFile.empty() ? std::to_string(build) + ".bird" : birdFile);
  device.attributes.set("LAST_TRANSFER_DATE", localTimeText());
  const aErr saved = device.attributes.save();
  if (saved != aErrNone)
    displayPrint(display_, kDisplayError, "Failed to record the transfer in %s with %d",
                 device.attributes.fileName().c_str(), static_cast<int>(saved));
  debugLog(DEBUG_Updater, "Updating device firmware: \n");
  displayPrint(display_, kDisplayInfo, "Update time: %.4f sec", (aTime_GetMSTicks() - start) / 1000.0);
  return confirmUpdate(module, serial, type, routerSerial, bird);
}

// The device is reached again and asked what it runs now.
bool UpdaterApp::confirmUpdate(Module& module, uint32_t serial, linkType type, uint32_t routerSerial,
                               const BirdFile& bird) {
  unsigned int version = 0, build = 0;
  bool read = false;
  const uint32_t start = aTime_GetMSTicks();
  while (!read && aTime_GetMSTicks() - start < kConfirmWaitMs) {
    if (routerSerial == 0) {
      module.disconnect();
      module.connect(type, serial);
    } else if (!module.isConnected()) {
      Module router(0, 0);
      router.setConfig(updateConfig());
      if (connectRouter(router, routerSerial) == aErrNone) module.connectThroughLinkModule(&router);
    }
    if (module.isConnected()) {
      CoreLatch::SystemClass system;
      system.init(&module, 0);
      read = system.getVersion(&version) == aErrNone && system.getBuild(&build) == aErrNone;
    }
    if (!read) aTime_MSSleep(kConfirmRetryMs);
  }
  module.disconnect();
  if (!read) {
    displayPrint(display_, kDisplayInfo, "Device [%08X] could not be reached to confirm its new firmware", serial);
    return true;
  }
  char running[32];
  snprintf(running, sizeof running, "%d.%d.%d", aVersion_ParseMajor(version), aVersion_ParseMinor(version),
           static_cast<int>(aVersion_ParsePatch(version)));
  displayPrint(display_, kDisplayInfo, "Device [%08X] now runs firmware %s (build %u)", serial, running, build);
  const std::string expected = bird.versionText();
  if (!expected.empty() && expected != running) {
    displayPrint(display_, kDisplayError, "Device [%08X] runs firmware %s, not %s of the BIRD file", serial, running,
                 expected.c_str());
    return false;
  }
  return true;
}
