// What an i.MX part runs after its boot ROM jumps into the loader written to
// RAM (the "liveloader"): a device that appears on the simulated USB bus under
// the loader's serial number, answers the system entity's identifier option 39
// (parameter 0 to 3) with the chip's fingerprint words and takes firmware
// through the upgrade protocol, already running its loader. It lives beside the
// ROM's line in the same process and is absent until the first jump.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimDescription.h"
#include "SimPorts.h"
#include "SimRomLine.h"

namespace sim {

class UsbBus;

struct LiveloaderOptions {
  std::string usbBus;  // socket path of the simulated USB bus; empty: no liveloader
  // The chip's fingerprint as the host prints it; identifier i is word 3 - i.
  uint32_t fingerprint[4] = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
  Description description;  // identity (serial 0xDEADDEAD by default), entities, upgrade settings
};

// The liveloader's device description: the given one with option 39 of the
// system entity holding the identifiers, its loader running.
Description liveloaderDescription(const LiveloaderOptions& options);

class Liveloader : public RomPort {
 public:
  Liveloader(LiveloaderOptions options, std::function<void(const std::string&)> trace);
  ~Liveloader() override;
  // The ROM jumped into RAM: the liveloader starts and plugs into the bus. A
  // liveloader already running carries on as it is.
  void start();
  bool running() const { return bus_ != nullptr; }

  void addPollFds(std::vector<pollfd>& fds) override;
  void service(const pollfd* fds) override;
  int timeoutMs() const override;

 private:
  LiveloaderOptions options_;
  std::function<void(const std::string&)> trace_;
  Faults faults_;
  std::unique_ptr<UsbBus> bus_;
};

}  // namespace sim
