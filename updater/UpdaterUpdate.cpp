#include "updater/UpdaterUpdate.h"

#include "EntityClasses.h"
#include "aDefs.h"
#include "aError.h"
#include "updater/UpdaterEntity.h"

using CoreLatch::Module;

bool UpdateFirmware(UpdaterDisplayInterface* display, const BirdFile& bird, Module& module, uint32_t serial) {
  if (bird.blocks().empty()) return false;
  if (!bird.hasSerialRecord() && !bird.matchesSerialNumber(serial)) return false;
  debugLog(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  CoreLatch::SystemClass system;
  system.init(&module, 0);
  unsigned int deviceSerial = 0;
  aErr err = system.getSerialNumber(&deviceSerial);
  if (err != aErrNone || deviceSerial != serial) {
    debugLog(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    return false;
  }
  unsigned char model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (err != aErrNone || !bird.matchesModel(name ? name : "")) {
    displayPrint(display, kDisplayError, "Connected device model and Bird file model do not match [%s] (%d)",
                 name ? name : "", err);
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface* display, Module& module, const BirdFile& bird) {
  UpdaterEntity upgrade;
  upgrade.init(&module, 0, true, false);
  aErr err = upgrade.LoaderInitialization();
  if (err != aErrNone) {
    debugLog(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }
  displayPrint(display, kDisplayInfo, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.blocksOfType(kBirdBlockLoader);
  display->clearLine(true);
  int count = 0, total = 0;
  const int n = static_cast<int>(blocks.size());
  for (int i = 0; i < n; ++i) {
    const BirdBlock& block = blocks[size_t(i)];
    displayPrint(display, kDisplayInfo, "Transferring loader block %d of %d, %d bytes", i + 1, n,
                 static_cast<int>(block.length));
    unsigned short blockSize = 0;
    err = upgrade.TransferPrepare(block.payload, block.length, block.flags, &blockSize);
    if (err != aErrNone && err != aErrTimeout) {
      debugLog(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    err = upgrade.LoaderTransfer(block.payload, block.length);
    if (err != aErrNone) {
      debugLog(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      continue;
    }
    ++count;
    total += static_cast<int>(block.length);
  }
  displayPrint(display, kDisplayInfo, "Transferred %d blocks, %d total bytes", count, total);
  display->clearLine(false);
  if (err == aErrNone) {
    displayPrint(display, kDisplayInfo, "Starting Load on Device");
    err = upgrade.LoaderStart();
    if (err == aErrTimeout) {
      debugLog(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      err = aErrNone;
    } else if (err != aErrNone) {
      displayPrint(display, kDisplayError, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    }
  }
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface* display, Module& module, const BirdFile& bird, bool throughRouter,
                        bool useUEIBytes) {
  constexpr int kAttempts = 5;
  UpdaterEntity upgrade;
  upgrade.init(&module, 0, true, throughRouter);
  if (useUEIBytes && upgrade.CheckUEIDataSupport() == aErrNone) upgrade.ProtocolVersion();
  debugLog(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path().c_str());
  const std::vector<BirdBlock> blocks = bird.blocksOfType(kBirdBlockFirmware);
  const unsigned n = static_cast<unsigned>(blocks.size());
  int count = 0, total = 0;
  aErr err = aErrNone;
  for (unsigned i = 0; i < n && err == aErrNone; ++i) {
    const BirdBlock& block = blocks[i];
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      displayPrint(display, kDisplayInfo, "Transferring firmware block %u of %u, %d bytes", i + 1, n,
                   static_cast<int>(block.length));
      if (attempt > 0) displayPrint(display, kDisplayInfo, "  Retry %d", attempt);
      unsigned short blockSize = 0;
      err = upgrade.TransferPrepare(block.payload, block.length, block.flags, &blockSize);
      if (err != aErrNone) {
        debugLog(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        debugLog(DEBUG_Updater, "Error firmware transfer block failed.\n");
        break;
      }
      err = upgrade.FirmwareTransfer(block.payload, block.length, blockSize, display);
      if (err == aErrNone) {
        ++count;
        total += static_cast<int>(block.length);
        break;
      }
      debugLog(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
      if (attempt == kAttempts - 1) debugLog(DEBUG_Updater, "Error firmware transfer block failed.\n");
    }
  }
  displayPrint(display, kDisplayInfo, "Transferred %d blocks, %d total bytes", count, total);
  if (err != aErrNone) return err;
  return upgrade.LoaderReboot(display);
}
