// The steps of -U over a device's own link: the check of a BIRD file against
// the connected device, the loader transfer with the start of the loader, and
// the firmware transfer with the reboot. The two transfers are the phases of
// one UpdateTransaction (updater/UpdateTransaction.h) for a caller that has
// only the connected module; each reports on the display and traces its failures.
#pragma once

#include "Module.h"
#include "aError.h"
#include "firmware/BirdFile.h"
#include "updater/UpdaterDisplay.h"

// True when the connected device says it is the one asked for.
bool deviceIsTarget(CoreLatch::Module& module, uint32_t serial);
// True when the file fits the connected device (serial number and model).
bool UpdateFirmware(UpdaterDisplayInterface* display, const BirdFile& bird, CoreLatch::Module& module, uint32_t serial);
aErr _transfer_loader(UpdaterDisplayInterface* display, CoreLatch::Module& module, const BirdFile& bird);
aErr _transfer_firmware(UpdaterDisplayInterface* display, CoreLatch::Module& module, const BirdFile& bird,
                        bool throughRouter, bool useUEIBytes);
