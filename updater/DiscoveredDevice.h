// One device found by discovery.
#pragma once

#include <cstdint>
#include <string>

#include "aError.h"
#include "aLink.h"

struct DiscoveredDevice {
  linkSpec spec{};          // how to reach it; module, router and model as read from it
  uint16_t busAddress = 0;  // behind a router: the I2C bus address it answered on
  uint32_t build = 0;       // 0 when it could not be read
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  uint32_t versionPatch = 0;
  std::string modelName;
  std::string deviceName;  // empty when not read
  aErr error = aErrNone;   // the first failure met while reading the device
  // The system refused this user access to it (USB): it was not read, and the
  // serial number is the one the system shows (0 when it shows none).
  bool denied = false;
};
