/*
 * Runs one firmware update of one device as a sequence of phases: loader blocks and LOAD, reaching
 * the device in its loader, firmware blocks and REBOOT, then reading what it runs. Each step
 * records its phase and block in shared members (phase_, block_, blocks_, interrupted_,
 * rebootStayed_, confirmed_), and where() and consequence() turn them into failure text. The
 * transaction registers itself with each UpdaterEntity through setEvents, so progress,
 * reachAfterLoad and awaitRebootDrop are its UpgradeEvents hooks. transferLoader keeps the Ctrl-C
 * handler alive on success so that it still covers transferFirmware, which releases it.
 * firmwarePhase reads the phase that loaderPhase left behind.
 */
#include "updater/UpdateTransaction.h"

#include <cstdio>
#include <memory>

#include "EntityClasses.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aTime.h"
#include "updater/DirectConfig.h"
#include "updater/FirmwareVersion.h"
#include "updater/UpdateInterrupt.h"
#include "updater/UpdaterUpdate.h"

using CoreLatch::Module;

namespace {

// Each firmware block gets up to this many tries; a loader block gets one.
constexpr int kFirmwareAttempts = 5;

// Output longer than 127 characters is cut off by snprintf; only the block texts of where() pass
// through here.
std::string format(const char* fmt, int a, int b) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

// The accumulator that countDefault receives through its void pointer during one USB enumeration;
// bird must be set before the enumeration starts.
struct DefaultCount {
  unsigned all = 0;
  unsigned ofModel = 0;
  const BirdFile* bird = nullptr;
};

// Called once per link found; only links with the default identity are counted, and one whose
// model has no name adds to all but not to ofModel.
uint8_t countDefault(const linkSpec* spec, bool* found, void* ref) {
  auto* count = static_cast<DefaultCount*>(ref);
  if (spec->serial_num == kDefaultIdentity) {
    ++count->all;
    const char* name = aDefs_GetModelName(spec->model);
    if (name && count->bird->matchesModel(name)) ++count->ofModel;
    *found = true;
  }
  return 1;
}

}  // namespace

// Example: attempts 3, delayMs 500, withinMs 800: try 1 fails at about 0 ms, 0+500 is not above
// 800, so it sleeps; try 2 fails at about 500 ms, 500+500 is above 800, so it stops after two
// tries. A withinMs of 0 means no time bound. With attempts at 0 or below, attempt is never called
// and aErrNotFound is returned.
aErr reachWithin(const ReconnectPolicy& policy, const std::function<aErr(int attempt)>& attempt) {
  const uint32_t start = aTime_GetMSTicks();
  aErr err = aErrNotFound;
  for (int k = 1; k <= policy.attempts; ++k) {
    err = attempt(k);
    if (err == aErrNone || k == policy.attempts) break;
    // The bound is tested before the sleep, so a pause that would end past withinMs is never
    // started; the unsigned subtraction stays correct across a tick wrap.
    if (policy.withinMs && aTime_GetMSTicks() - start + policy.delayMs > policy.withinMs) break;
    aTime_MSSleep(policy.delayMs);
  }
  return err;
}

// Only aErrNotFound falls through to TCP/IP; any other USB error is returned as it is, with *type
// left at USB.
aErr connectUsbThenTcp(Module& module, uint32_t serial, linkType* type) {
  linkType used = USB;
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) {
    used = TCPIP;
    err = module.connect(TCPIP, serial);
  }
  if (type) *type = used;
  return err;
}

// Each step runs only after the previous one succeeded, so the first error is the one returned.
aErr connectThroughRouter(Module& module, uint32_t routerSerial) {
  Module router(0, 0);
  aErr err = router.setConfig(directLinkConfig());
  if (err == aErrNone) err = connectUsbThenTcp(router, routerSerial);
  if (err == aErrNone) err = module.connectThroughLinkModule(&router);
  return err;
}

// A boundMs of 0 returns false at once if the link is still up. The result is true when the link
// is already down on entry. eachRound runs after each sleep, never before the first test.
bool UpdateTransaction::waitForDrop(uint32_t boundMs, uint32_t roundMs, const std::function<void()>& eachRound) {
  const uint32_t start = aTime_GetMSTicks();
  while (module_.isConnected()) {
    if (aTime_GetMSTicks() - start >= boundMs) return false;
    aTime_MSSleep(roundMs);
    if (eachRound) eachRound();
  }
  return true;
}

// Done, and any value outside the listed cases, both give "done".
const char* updatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Loader:
      return "loader";
    case UpdatePhase::StartingLoader:
      return "startingLoader";
    case UpdatePhase::ReachingLoader:
      return "reachingLoader";
    case UpdatePhase::Firmware:
      return "firmware";
    case UpdatePhase::Rebooting:
      return "rebooting";
    case UpdatePhase::Confirming:
      return "confirming";
    case UpdatePhase::Done:
      break;
  }
  return "done";
}

UpdateTransaction::UpdateTransaction(UpdaterDisplayInterface* display, Module& module, const BirdFile& bird,
                                     UpdateTarget target, UpdateTiming timing)
    : display_(display), module_(module), bird_(bird), target_(target), timing_(timing) {}

UpdateTransaction::~UpdateTransaction() = default;

// A block of 0 means that no block has started. Rebooting, Confirming and Done leave the previous
// Ctrl-C notice in place.
void UpdateTransaction::enterPhase(UpdatePhase phase, int block, int blocks) {
  phase_ = phase;
  block_ = block;
  blocks_ = blocks;
  switch (phase) {
    case UpdatePhase::Loader:
      UpdateInterrupt::setNotice(
          "Interrupted: the device still runs its application; the update stops after this loader block "
          "(Ctrl-C again stops now).");
      break;
    case UpdatePhase::StartingLoader:
    case UpdatePhase::ReachingLoader:
      UpdateInterrupt::setNotice(
          "Interrupted: the device restarts into its loader; the update stops before the firmware, and the same "
          "command run again finishes it (Ctrl-C again stops now).");
      break;
    case UpdatePhase::Firmware:
      UpdateInterrupt::setNotice(
          "Interrupted: the device waits in its loader; the update stops after this firmware block, and the "
          "same command run again finishes it (Ctrl-C again stops now).");
      break;
    default:
      break;
  }
}

// Latches: once a request has been seen, this stays true for the rest of the transaction.
bool UpdateTransaction::stopRequested() {
  if (UpdateInterrupt::requested()) interrupted_ = true;
  return interrupted_;
}

// Stops happen only between blocks, so interrupted_ turns "while …" into "after …". Example:
// Firmware, block 2 of 3, not interrupted gives "while writing firmware block 2 of 3".
std::string UpdateTransaction::where() const {
  switch (phase_) {
    case UpdatePhase::Loader:
      return format(interrupted_ ? "after loader block %d of %d" : "while sending loader block %d of %d", block_,
                    blocks_);
    case UpdatePhase::StartingLoader:
      return "while starting the loader";
    case UpdatePhase::ReachingLoader:
      return interrupted_ ? "after the loader started" : "while reaching the device in its loader";
    case UpdatePhase::Firmware:
      // Block 0 is the state after firmwarePhase enters Firmware and before its first block, which
      // is also where it stays when the file has no firmware block.
      if (block_ == 0) return "before the firmware";
      return format(interrupted_ ? "after firmware block %d of %d" : "while writing firmware block %d of %d", block_,
                    blocks_);
    case UpdatePhase::Rebooting:
      return "while rebooting into the new firmware";
    case UpdatePhase::Confirming:
      return "while confirming the new firmware";
    case UpdatePhase::Done:
      break;
  }
  return "after the reboot";
}

// In Confirming, confirmed_ 0 is a version mismatch, while -1 means the device was never read.
// Example: confirmMs 30000 gives "within 30 s".
std::string UpdateTransaction::consequence() const {
  switch (phase_) {
    case UpdatePhase::Loader:
      return "the device still runs its firmware and nothing was written; run the same command again.";
    case UpdatePhase::StartingLoader:
    case UpdatePhase::ReachingLoader:
      return "the device may wait in its loader; once it is back, run the same command again to finish it, or "
             "recover it with -U -t RECOVER.";
    case UpdatePhase::Firmware:
      return "the device waits in its loader; run the same command again to finish it.";
    case UpdatePhase::Rebooting:
      return rebootStayed_ ? "the device kept its link instead of restarting; power it off and on, then run the "
                             "same command again to check it."
                           : "the firmware is written; run the same command again to check the device.";
    case UpdatePhase::Confirming:
      if (confirmed_ == 0)
        return "the device runs firmware " + runningText_ + ", not " + expectedText_ +
               " of the BIRD file; check the file with -C before installing it again.";
      return "the device did not answer within " + std::to_string(timing_.confirmMs / 1000) +
             " s of the reboot; it may wait in its loader: run the same command again once it is listed by -D, or "
             "recover it with -U -t RECOVER.";
    case UpdatePhase::Done:
      break;
  }
  return "run the same command again to check the device.";
}

void UpdateTransaction::progress(double fraction) {
  if (display_) display_->showProgress(fraction, nullptr);
}

// Only USB is enumerated, so devices reached over TCP/IP are never counted.
unsigned UpdateTransaction::defaultIdentitiesOnBus(unsigned* ofModel) const {
  DefaultCount count;
  count.bird = &bird_;
  aDiscovery_EnumerateModules(USB, countDefault, &count, 0);
  if (ofModel) *ofModel = count.ofModel;
  return count.all;
}

// A loader that comes up without an identity of its own is the target only
// when nothing else could be: it is the one default-identity device on the
// bus, it is of the file's model, and there was none before LOAD.
aErr UpdateTransaction::connectDefaultIdentity() {
  // A defaultsBeforeLoad_ of -1 (never counted) is not 0, so it also refuses, just as a default
  // device that was seen before LOAD does.
  if (target_.type != USB || target_.routerSerial != 0 || defaultsBeforeLoad_ != 0) return aErrNotFound;
  unsigned ofModel = 0;
  const unsigned all = defaultIdentitiesOnBus(&ofModel);
  // Example: two default-identity devices, one of them of the file's model, gives all 2 and
  // ofModel 1, which is refused.
  if (all != 1 || ofModel != 1) {
    if (all > 0)
      debugLog(DEBUG_Network,
               "NETWORK: %u devices with the default identity (%u of the file's model); none is taken for [%08X]\n",
               all, ofModel, target_.serial);
    return aErrNotFound;
  }
  // The current link is dropped first, so the module ends up connected to the default identity and
  // nothing else.
  module_.disconnect();
  return module_.connect(USB, kDefaultIdentity);
}

aErr UpdateTransaction::connectTarget(int attempt) {
  // Every third attempt writes only this log line; nothing else is refreshed here.
  if (attempt % 3 == 0) debugLog(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
  aErr err;
  if (target_.routerSerial != 0) {
    err = module_.reconnect();
  } else {
    module_.disconnect();
    err = module_.connect(target_.type, target_.serial);
    // A connect that reports success without a live link is counted as a failure, so the retry
    // loop goes on.
    if (err == aErrNone && !module_.isConnected()) err = aErrConnection;
  }
  // After every failed attempt the proven default identity is tried; its own refusal leaves the
  // original error in place.
  if (err != aErrNone && connectDefaultIdentity() == aErrNone) err = aErrNone;
  return err;
}

// Works in two stages: the module's own reconnect under the afterLoad policy, then, only for a
// direct USB target with no default-identity device seen before LOAD, the default identity under
// its own policy.
aErr UpdateTransaction::reachAfterLoad() {
  module_.disconnect();
  const ReconnectPolicy& own = timing_.afterLoad;
  aErr err = reachWithin(own, [&](int k) {
    debugLog(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", k, own.attempts);
    const aErr e = module_.reconnect();
    if (e != aErrNone)
      debugLog(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(own.delayMs));
    return e;
  });
  if (err == aErrNone || target_.type != USB || target_.routerSerial != 0) return err;
  if (defaultsBeforeLoad_ != 0) {
    debugLog(DEBUG_Network,
             "NETWORK: A device with the default identity was on the bus before the loader started; it is not "
             "taken for [%08X]\n",
             target_.serial);
    return err;
  }
  const ReconnectPolicy& fallback = timing_.defaultIdentity;
  return reachWithin(fallback, [&](int k) {
    debugLog(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", k, fallback.attempts);
    return connectDefaultIdentity();
  });
}

aErr UpdateTransaction::awaitRebootDrop(bool noWait) {
  // Through a router the module's link is the router's, which stays: one round.
  const bool dropped = waitForDrop(noWait ? 0 : timing_.rebootDropMs, timing_.rebootRoundMs, [&] {
    if (display_) display_->showActivity(true, "Verifying Update");
    debugLog(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    debugLog(DEBUG_Network_FIRM, "Rebooting Device\n");
  });
  if (display_) display_->showActivity(false, "Verifying Update");
  if (dropped || noWait) return aErrNone;
  debugLog(0, "NETWORK: The link did not drop within %u ms of the reboot\n",
           static_cast<unsigned>(timing_.rebootDropMs));
  // Makes consequence() advise a power cycle instead of just running the command again.
  rebootStayed_ = true;
  return aErrTimeout;
}

aErr UpdateTransaction::confirm(unsigned int* version, unsigned int* build) {
  enterPhase(UpdatePhase::Confirming);
  ReconnectPolicy policy;
  // The count is set so high that, in practice, only the withinMs bound ends the loop.
  policy.attempts = 1 << 30;
  policy.delayMs = timing_.confirmRetryMs;
  policy.withinMs = timing_.confirmMs;
  const aErr err = reachWithin(policy, [&](int) {
    // A direct target is connected fresh on every attempt. Through a router, the link is rebuilt
    // only when it is down.
    if (target_.routerSerial == 0) {
      module_.disconnect();
      module_.connect(target_.type, target_.serial);
    } else if (!module_.isConnected()) {
      connectThroughRouter(module_, target_.routerSerial);
    }
    return module_.isConnected() ? readRunning(version, build) : aErrConnection;
  });
  // The module is disconnected whatever the result.
  module_.disconnect();
  // On failure confirmed_ stays -1 and the phase stays Confirming, so consequence() reports that
  // the device did not answer.
  if (err != aErrNone) return err;
  const FirmwareVersion running = FirmwareVersion::fromPacked(*version);
  runningText_ = running.text();
  FirmwareVersion expected;
  // Only a version text that parses and differs from the running version counts as a mismatch; a
  // version text that does not parse is taken as confirmed.
  confirmed_ = FirmwareVersion::parse(bird_.versionText(), &expected) && expected != running ? 0 : 1;
  expectedText_ = expected.text();
  if (confirmed_ == 0) return aErrVersion;
  enterPhase(UpdatePhase::Done);
  return aErrNone;
}

bool UpdateTransaction::check(bool overrideChecks) {
  // -OVERRIDE waives the file's checks, never the device's own word on who it is.
  return overrideChecks ? deviceIsTarget(module_, target_.serial)
                        : UpdateFirmware(display_, bird_, module_, target_.serial);
}

// The build is read only after the version has been read; the first error is returned.
aErr UpdateTransaction::readRunning(unsigned int* version, unsigned int* build) {
  CoreLatch::SystemClass system;
  system.init(&module_, 0);
  aErr err = system.getVersion(version);
  if (err == aErrNone) err = system.getBuild(build);
  return err;
}

aErr UpdateTransaction::transferLoader() {
  // Ctrl-C is caught from here until the firmware phase ends.
  if (!interrupt_) interrupt_ = std::make_unique<UpdateInterrupt>();
  const aErr err = loaderPhase();
  // The handler is kept on success so that Ctrl-C is still caught through the firmware phase; on
  // failure it is released here.
  if (err != aErrNone) interrupt_.reset();
  return err;
}

aErr UpdateTransaction::transferFirmware(bool useUEIBytes) {
  if (!interrupt_) interrupt_ = std::make_unique<UpdateInterrupt>();
  const aErr err = firmwarePhase(useUEIBytes);
  // Created here as well when no loader transfer preceded it, and released whatever the result.
  interrupt_.reset();
  return err;
}

aErr UpdateTransaction::loaderPhase() {
  enterPhase(UpdatePhase::Loader);
  UpdaterEntity upgrade;
  upgrade.init(&module_, 0, true, false);
  upgrade.setEvents(this);
  aErr err = upgrade.LoaderInitialization();
  if (err != aErrNone) {
    debugLog(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }
  displayPrint(display_, kDisplayInfo, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird_.blocksOfType(kBirdBlockLoader);
  if (display_) display_->clearLine(true);
  int count = 0, total = 0;
  aErr failed = aErrNone;
  const int n = static_cast<int>(blocks.size());
  for (int i = 0; i < n && failed == aErrNone; ++i) {
    const BirdBlock& block = blocks[size_t(i)];
    enterPhase(UpdatePhase::Loader, i + 1, n);
    displayPrint(display_, kDisplayInfo, "Transferring loader block %d of %d, %d bytes", i + 1, n,
                 static_cast<int>(block.length));
    unsigned short blockSize = 0;
    err = upgrade.TransferPrepare(block.payload, block.length, block.flags, &blockSize);
    // For a loader block, a timeout from TransferPrepare is tolerated and the transfer goes ahead;
    // for a firmware block it is not.
    if (err != aErrNone && err != aErrTimeout) {
      debugLog(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      failed = err;
      break;
    }
    err = upgrade.LoaderTransfer(block.payload, block.length);
    if (err != aErrNone) {
      // A loader is started whole or not at all: half of one would be run.
      debugLog(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      failed = err;
      break;
    }
    ++count;
    total += static_cast<int>(block.length);
    // A stop is tested only between blocks; one that comes during the last block is caught after
    // the loop, still before LOAD.
    if (i + 1 < n && stopRequested()) failed = aErrCancel;
  }
  displayPrint(display_, kDisplayInfo, "Transferred %d blocks, %d total bytes", count, total);
  if (display_) display_->clearLine(false);
  if (failed == aErrNone && stopRequested()) failed = aErrCancel;
  if (failed != aErrNone) return failed;

  // Who is on the bus with the default identity before the device restarts:
  // such a device is not the target's loader.
  if (target_.type == USB && target_.routerSerial == 0)
    defaultsBeforeLoad_ = static_cast<int>(defaultIdentitiesOnBus(nullptr));
  enterPhase(UpdatePhase::StartingLoader);
  displayPrint(display_, kDisplayInfo, "Starting Load on Device");
  err = upgrade.LoaderStart();
  if (err == aErrTimeout) {
    // A timeout here is treated as success, and reaching the loader follows.
    debugLog(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    displayPrint(display_, kDisplayError, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    return err;
  }

  // The loader restarts the device: it comes back on the link it left by.
  enterPhase(UpdatePhase::ReachingLoader);
  // Waits up to loaderDropMs, in 10 ms rounds, for the restart to drop the link. If the link never
  // drops, it is kept and no reconnect is tried; through a router there is no wait.
  if (target_.routerSerial == 0 && module_.isConnected() && waitForDrop(timing_.loaderDropMs, 10, nullptr))
    module_.disconnect();
  if (!module_.isConnected()) err = reachWithin(timing_.inLoader, [&](int k) { return connectTarget(k); });
  // A LOAD timeout turned into success, with no link afterwards, must still fail here.
  if (err == aErrNone && !module_.isConnected()) err = aErrConnection;
  return err;
}

aErr UpdateTransaction::firmwarePhase(bool useUEIBytes) {
  // A stop that came while reaching the loader cancels before any firmware block, and the device
  // is left in its loader.
  if (phase_ == UpdatePhase::ReachingLoader && stopRequested()) return aErrCancel;
  enterPhase(UpdatePhase::Firmware);
  UpdaterEntity upgrade;
  upgrade.init(&module_, 0, true, target_.routerSerial != 0);
  upgrade.setEvents(this);
  if (useUEIBytes && upgrade.CheckUEIDataSupport() == aErrNone) upgrade.ProtocolVersion();
  debugLog(DEBUG_Updater, "Transferring firmware to device %s\n", bird_.path().c_str());
  const std::vector<BirdBlock> blocks = bird_.blocksOfType(kBirdBlockFirmware);
  const int n = static_cast<int>(blocks.size());
  int count = 0, total = 0;
  aErr err = aErrNone;
  for (int i = 0; i < n && err == aErrNone; ++i) {
    const BirdBlock& block = blocks[size_t(i)];
    enterPhase(UpdatePhase::Firmware, i + 1, n);
    // A TransferPrepare failure ends the tries for that block at once. A FirmwareTransfer failure
    // is retried up to kFirmwareAttempts times in all, unless a stop is requested, which keeps the
    // failing error.
    for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
      displayPrint(display_, kDisplayInfo, "Transferring firmware block %u of %u, %d bytes", unsigned(i + 1),
                   unsigned(n), static_cast<int>(block.length));
      if (attempt > 0) displayPrint(display_, kDisplayInfo, "  Retry %d", attempt);
      unsigned short blockSize = 0;
      err = upgrade.TransferPrepare(block.payload, block.length, block.flags, &blockSize);
      if (err != aErrNone) {
        debugLog(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        debugLog(DEBUG_Updater, "Error firmware transfer block failed.\n");
        break;
      }
      if (display_) display_->clearLine(true);
      err = upgrade.FirmwareTransfer(block.payload, block.length, blockSize);
      if (display_) display_->clearLine(false);
      if (err == aErrNone) {
        ++count;
        total += static_cast<int>(block.length);
        break;
      }
      debugLog(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
      if (attempt == kFirmwareAttempts - 1) debugLog(DEBUG_Updater, "Error firmware transfer block failed.\n");
      if (stopRequested()) break;
    }
    // A stop between blocks becomes aErrCancel; the failing error of a block takes precedence over
    // it.
    if (err == aErrNone && i + 1 < n && stopRequested()) err = aErrCancel;
  }
  displayPrint(display_, kDisplayInfo, "Transferred %d blocks, %d total bytes", count, total);
  if (err != aErrNone) return err;
  // A stop that came during the last block prevents REBOOT, and the device waits in its loader.
  if (stopRequested()) return aErrCancel;
  enterPhase(UpdatePhase::Rebooting);
  // The phase stays Rebooting, so a failure here reads "while rebooting into the new firmware".
  return upgrade.LoaderReboot();
}
