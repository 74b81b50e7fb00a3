// How the simulated device takes a firmware update over its packet link (the
// upgrade command, 0x5F). Running its application it takes a loader into RAM
// (INIT, then PREPARE and data per loader block with sums) until LOAD restarts
// it into that loader; the loader takes firmware slices (PREPARE, data, SUM,
// WRITE into the emulated flash) until REBOOT restarts it into the new image,
// whose identity header (firmware/FirmwareImage.h) gives the version and build
// it reports from then on. Data comes as 26-byte chunks or as UEI-bytes sets of
// option 10. A restart makes the transport go away for a while (the ports see
// it through Device::takeRestart). Flash, mode and identity can be kept in a
// state directory across runs of the simulator.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "SimDescription.h"
#include "SimFlash.h"
#include "SimWire.h"

namespace sim {

class Device;
struct HostState;

class Upgrade {
 public:
  Upgrade(Device& device, const UpgradeSettings& settings);
  ~Upgrade();
  Upgrade(const Upgrade&) = delete;
  Upgrade& operator=(const Upgrade&) = delete;

  // A packet of command 0x5F addressed to the device.
  void request(HostState& host, const Packet& p, std::vector<Packet>& replies);
  // Data of a UEI-bytes set of option 10; answers an aErr.
  int takeBytes(const uint8_t* bytes, size_t count);
  // Every packet from a host passes here, so a deferred answer waits until the
  // host has synced its link and gone quiet (bytes during a sync are lost).
  void sawPacket(uint32_t nowMs, bool isSync);
  void hostAttached();
  int msUntilDue(uint32_t nowMs) const;
  bool takeDue(uint32_t nowMs, Packet& out);

  bool inLoader() const { return loader_; }
  const UpgradeSettings& settings() const { return settings_; }
  const Flash& flash() const { return flash_; }
  // Flash, mode and identity to the state directory (when there is one).
  void saveState();

 private:
  enum Sub : uint8_t { kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6, kStatus = 7 };

  void loadState();
  void restart(bool intoLoader, bool forever);
  Packet reply(std::vector<uint8_t> data) const;
  void trace(const std::string& line) const;
  std::string stateFolder() const;

  Device& device_;
  UpgradeSettings settings_;
  Flash flash_;
  bool loader_ = false;            // running the loader, not the application
  std::vector<uint8_t> buffer_;    // received since the last PREPARE or WRITE
  bool prepared_ = false;
  uint32_t blockAddress_ = 0;      // of the prepared block
  uint32_t writeOffset_ = 0;       // next WRITE goes to blockAddress_ + writeOffset_
  std::set<uint32_t> imageStarts_; // firmware blocks written from their start in this loader session
  std::vector<uint8_t> ram_;       // the loader received while running the application
  // Fault counters.
  unsigned chunksShort_ = 0;
  unsigned firmwareSums_ = 0;
  unsigned firmwareWrites_ = 0;
  bool badSumDone_ = false, writeErrorDone_ = false, dropDone_ = false;
  // A LOAD answer held back until the host is back and quiet.
  bool deferredLoad_ = false;
  bool hostBack_ = false;
  uint32_t lastSeen_ = 0;
  bool seen_ = false;
  bool synced_ = false;
};

}  // namespace sim
