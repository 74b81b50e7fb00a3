// The check of a BIRD file against the connected device before anything is
// written: its serial number and its model. Apart from the transfers, which the
// update transaction runs after it.
#include "EntityClasses.h"
#include "aDefs.h"
#include "aError.h"
#include "updater/TerminalText.h"
#include "updater/UpdaterUpdate.h"

using CoreLatch::Module;

// Reads the serial number from the connected module; a read error or a different serial gives
// false, which is logged only to the debug log.
bool deviceIsTarget(Module& module, uint32_t serial) {
  CoreLatch::SystemClass system;
  system.init(&module, 0);
  unsigned int deviceSerial = 0;
  const aErr err = system.getSerialNumber(&deviceSerial);
  if (err != aErrNone || deviceSerial != serial) {
    debugLog(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    return false;
  }
  return true;
}

bool UpdateFirmware(UpdaterDisplayInterface* display, const BirdFile& bird, Module& module, uint32_t serial) {
  // A BIRD file with no blocks has nothing to write, so it is refused.
  if (bird.blocks().empty()) return false;
  // This line stops only a file that has no serial record and does not match the serial.
  if (!bird.hasSerialRecord() && !bird.matchesSerialNumber(serial)) return false;
  debugLog(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  if (!deviceIsTarget(module, serial)) return false;
  CoreLatch::SystemClass system;
  system.init(&module, 0);
  unsigned char model = 0;
  const aErr err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  // A failed model read counts as a mismatch, and a model number without a name is compared as an
  // empty name.
  if (err != aErrNone || !bird.matchesModel(name ? name : "")) {
    displayPrint(display, kDisplayError, "Connected device model and Bird file model do not match [%s] (%d)",
                 name ? name : "", err);
    // The model text comes from the file, so it passes through terminalText before it is printed.
    const std::string fileModel = terminalText(bird.modelText());
    displayPrint(display, kDisplayError,
                 "The BIRD file is for %s; -OVERRIDE installs it anyway (only with its makers' word that it fits).",
                 fileModel.empty() ? "no model" : fileModel.c_str());
    return false;
  }
  return true;
}
