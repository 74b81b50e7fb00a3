// One firmware update of one device over its packet link, as a unit: the
// loader blocks and LOAD, the device reached again in its loader, the firmware
// blocks, REBOOT and the drop of the link, and the read of what the device runs
// afterwards. It owns the device's identity and transport and knows, at every
// point, which phase it is in, so that a failure says where it stopped and what
// the device is left doing.
//
// Two rules keep it from harming a device: LOAD goes out only when every loader
// block went across, and after LOAD the module is connected only to a device
// that is provably the target: its own serial number, or, for a loader that
// comes up with the default identity, the only default-identity device on the
// bus, of the file's model, that was not there before LOAD.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Module.h"
#include "aError.h"
#include "firmware/BirdFile.h"
#include "updater/UpdateInterrupt.h"
#include "updater/UpdateTiming.h"
#include "updater/UpdaterDisplay.h"
#include "updater/UpdaterEntity.h"

// Identity of a device that has none of its own (a loader that was not told
// who it is); also the store's name for the default recovery image.
constexpr uint32_t kDefaultIdentity = 0xDEADDEAD;

enum class UpdatePhase {
  Loader,          // loader blocks going across; the device runs its application
  StartingLoader,  // LOAD sent
  ReachingLoader,  // the device restarted into its loader and is looked for
  Firmware,        // firmware blocks going across; the device waits in its loader
  Rebooting,       // REBOOT sent; waiting for the link to drop
  Confirming,      // the device is asked what it runs now
  Done,
};

// The phase's name in --json documents: "loader", "startingLoader", ...
const char* updatePhaseName(UpdatePhase phase);

struct UpdateTarget {
  uint32_t serial = 0;
  linkType type = USB;        // how the device was reached
  uint32_t routerSerial = 0;  // 0: reached directly
};

class UpdateTransaction : public UpgradeEvents {
 public:
  UpdateTransaction(UpdaterDisplayInterface* display, CoreLatch::Module& module, const BirdFile& bird,
                    UpdateTarget target, UpdateTiming timing);
  ~UpdateTransaction() override;
  UpdateTransaction(const UpdateTransaction&) = delete;
  UpdateTransaction& operator=(const UpdateTransaction&) = delete;

  // The file against the connected device: its serial number (always: a
  // device that says it is another is never written) and, without
  // overrideChecks, the file's serial number and model.
  bool check(bool overrideChecks);
  // What the connected device runs now.
  aErr readRunning(unsigned int* version, unsigned int* build);
  // INIT, every loader block, LOAD when all of them went across, then the
  // device reached in its loader.
  aErr transferLoader();
  // Every firmware block (five attempts each), REBOOT and the drop of the link.
  aErr transferFirmware(bool useUEIBytes);
  // The device reached again after the reboot and asked what it runs: aErrNone
  // when it runs the file's version; the version and build read (when they
  // were) in *version and *build.
  aErr confirm(unsigned int* version, unsigned int* build);

  // Where the transaction stands, and the words for a failure there:
  // "while writing firmware block 2 of 3" and what the device is left doing,
  // with the next step.
  UpdatePhase phase() const { return phase_; }
  std::string where() const;
  std::string consequence() const;
  // True when a Ctrl-C stopped it between two blocks.
  bool interrupted() const { return interrupted_; }

  // UpgradeEvents
  void progress(double fraction) override;
  aErr reachAfterLoad() override;
  aErr awaitRebootDrop(bool noWait) override;

 private:
  aErr loaderPhase();
  aErr firmwarePhase(bool useUEIBytes);
  // The module connected to the target (or its proven default identity).
  aErr connectTarget(int attempt);
  aErr connectDefaultIdentity();
  // Waits, in rounds of roundMs, up to boundMs for the link to drop.
  bool waitForDrop(uint32_t boundMs, uint32_t roundMs, const std::function<void()>& eachRound);
  unsigned defaultIdentitiesOnBus(unsigned* ofModel) const;
  void enterPhase(UpdatePhase phase, int block = 0, int blocks = 0);
  bool stopRequested();

  UpdaterDisplayInterface* display_;
  CoreLatch::Module& module_;
  const BirdFile& bird_;
  UpdateTarget target_;
  UpdateTiming timing_;
  UpdatePhase phase_ = UpdatePhase::Loader;
  int block_ = 0, blocks_ = 0;
  // Default-identity devices on the bus before LOAD; -1: not looked (such a
  // device is then never taken for the target).
  int defaultsBeforeLoad_ = -1;
  bool rebootStayed_ = false;
  // What the confirmation found: -1 not reached, 0 another version, 1 fine.
  int confirmed_ = -1;
  std::string runningText_, expectedText_;
  bool interrupted_ = false;
  std::unique_ptr<UpdateInterrupt> interrupt_;
};

// Over USB, else over TCP/IP when USB does not find the device; *type (when
// given) says which.
aErr connectUsbThenTcp(CoreLatch::Module& module, uint32_t serial, linkType* type = nullptr);
// The module reached through a router of its own, made and released here (the
// module keeps the shared link).
aErr connectThroughRouter(CoreLatch::Module& module, uint32_t routerSerial);

// Tries attempt(k) for k = 1..policy.attempts, policy.delayMs apart and within
// policy.withinMs, until it answers aErrNone; answers the last result. The one
// loop of the update that looks for a device again.
aErr reachWithin(const ReconnectPolicy& policy, const std::function<aErr(int attempt)>& attempt);
