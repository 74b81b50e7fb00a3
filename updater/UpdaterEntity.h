// The upgrade entity: the steps of a firmware transfer over a device's packet
// link (command 0x5F). The loader goes in first (INIT, then PREPARE and data per
// loader block, then LOAD, which restarts the device into it); then every
// firmware block in slices of the device's block size (PREPARE, then per slice
// data, SUM and WRITE); then REBOOT. Data travels as 26-byte chunks, or as one
// UEI-bytes set of option 10 per slice when the device accepts that. The
// entity only makes the requests: what happens while the device restarts
// (reaching it again, waiting for its link to drop) and how progress is shown
// belong to whoever drives the update, through UpgradeEvents.
#pragma once

#include <cstdint>

#include "EntityClass.h"
#include "aError.h"

// What the entity reports, and asks of its driver, while it works. The defaults
// show nothing, reach nothing and do not wait.
class UpgradeEvents {
 public:
  virtual ~UpgradeEvents() = default;
  // A firmware block is this far (0..1].
  virtual void progress(double fraction) { (void)fraction; }
  // LOAD went unanswered: the device restarts into its loader. aErrNone when
  // the module is connected to the device again.
  virtual aErr reachAfterLoad() { return aErrTimeout; }
  // REBOOT went out: the wait for the device's link to drop. aErrNone when it
  // dropped (or no wait was asked for), aErrTimeout when it stayed up.
  virtual aErr awaitRebootDrop(bool noWait) {
    (void)noWait;
    return aErrNone;
  }
};

class UpdaterEntity : public CoreLatch::EntityClass {
 public:
  UpdaterEntity() = default;
  ~UpdaterEntity() override = default;

  enum : uint8_t {
    cmdUPGRADE = 0x5F,
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
  };

  // Bounds the protocol leaves to the host.
  static constexpr int kMaxChunkResends = 10;  // per chunk whose count came back short

  void init(CoreLatch::Module* module, unsigned char index, bool sumValidation, bool noWaitOnReboot);
  // Not owned; null: the defaults of UpgradeEvents.
  void setEvents(UpgradeEvents* events) { events_ = events; }

  aErr CheckUEIDataSupport();
  aErr ProtocolVersion();
  aErr LoaderInitialization();
  // block: 4 address bytes (most significant first), then the payload; length
  // counts both. *blockSize receives the device's block size.
  aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t blockType, unsigned short* blockSize);
  aErr LoaderTransfer(const uint8_t* block, uint32_t length);
  aErr FirmwareTransfer(const uint8_t* block, uint32_t length, unsigned short blockSize);
  aErr BlockTransfer(const uint8_t* payload, uint32_t length, int* counter);
  aErr LoaderStart();
  aErr LoaderReboot();

  bool ueiDataSupported() const { return ueiDataSupported_; }

 private:
  aErr send(const uint8_t* data, uint8_t length);  // data[0] is the sub-command
  aErr receive(uint8_t sub, uint8_t* length, uint8_t* out);
  aErr receiveStatus(uint8_t* length, uint8_t* out);

  CoreLatch::Module* module_ = nullptr;
  bool sumValidation_ = true;
  bool noWaitOnReboot_ = false;
  bool ueiDataSupported_ = false;
  UpgradeEvents* events_ = nullptr;
  UpgradeEvents& events();
};
