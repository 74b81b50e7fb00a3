// The upgrade entity: the steps of a firmware transfer over a device's packet
// link (command 0x5F). The loader goes in first (INIT, then PREPARE and data per
// loader block, then LOAD, which restarts the device into it); then every
// firmware block in slices of the device's block size (PREPARE, then per slice
// data, SUM and WRITE); then REBOOT. Data travels as 26-byte chunks, or as one
// UEI-bytes set of option 10 per slice when the device accepts that.
#pragma once

#include <cstdint>

#include "EntityClass.h"
#include "updater/UpdaterDisplay.h"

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
  static constexpr int kMaxChunkResends = 10;          // per chunk whose count came back short
  static constexpr uint32_t kRebootDropWaitMs = 10000;  // for the link to drop after REBOOT
  static constexpr int kReconnectAttempts = 5;         // after a LOAD that was not answered
  static constexpr uint32_t kReconnectDelayMs = 500;
  static constexpr uint32_t kDefaultSerial = 0xDEADDEAD;  // identity of a device with none

  void init(CoreLatch::Module* module, unsigned char index, bool sumValidation, bool noWaitOnReboot);

  aErr CheckUEIDataSupport();
  aErr ProtocolVersion();
  aErr LoaderInitialization();
  // block: 4 address bytes (most significant first), then the payload; length
  // counts both. *blockSize receives the device's block size.
  aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t blockType, unsigned short* blockSize);
  aErr LoaderTransfer(const uint8_t* block, uint32_t length);
  aErr FirmwareTransfer(const uint8_t* block, uint32_t length, unsigned short blockSize,
                        UpdaterDisplayInterface* display);
  aErr BlockTransfer(const uint8_t* payload, uint32_t length, int* counter);
  aErr LoaderStart();
  aErr LoaderReboot(UpdaterDisplayInterface* display);

  bool ueiDataSupported() const { return ueiDataSupported_; }

 private:
  aErr send(const uint8_t* data, uint8_t length);  // data[0] is the sub-command
  aErr receive(uint8_t sub, uint8_t* length, uint8_t* out);
  aErr receiveStatus(uint8_t* length, uint8_t* out);
  aErr reconnectAfterLoad(aErr* last);

  CoreLatch::Module* module_ = nullptr;
  bool sumValidation_ = true;
  bool noWaitOnReboot_ = false;
  bool ueiDataSupported_ = false;
};
