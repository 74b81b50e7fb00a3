// The entry points of the loader and firmware transfers: each runs its phase
// of an update transaction for the device the module is connected to.
#include "updater/UpdaterUpdate.h"

#include "updater/UpdateTransaction.h"

using CoreLatch::Module;

namespace {

// The identity of the device the module is connected to now.
UpdateTarget targetOf(Module& module, bool throughRouter) {
  UpdateTarget target;
  linkSpec spec{};
  if (module.getLinkSpecifier(&spec) == aErrNone) {
    target.serial = spec.serial_num;
    target.type = static_cast<linkType>(spec.type);
    target.routerSerial = throughRouter ? spec.router_serial_num : 0;
  }
  return target;
}

}  // namespace

aErr _transfer_loader(UpdaterDisplayInterface* display, Module& module, const BirdFile& bird) {
  UpdateTransaction update(display, module, bird, targetOf(module, false), UpdateTiming::fromEnvironment());
  return update.transferLoader();
}

aErr _transfer_firmware(UpdaterDisplayInterface* display, Module& module, const BirdFile& bird, bool throughRouter,
                        bool useUEIBytes) {
  UpdateTransaction update(display, module, bird, targetOf(module, throughRouter), UpdateTiming::fromEnvironment());
  return update.transferFirmware(useUEIBytes);
}
