// Firmware versions as numbers. A BIRD file names its version as text
// ("2.12.4", "2.12.04", "2.12.4-rc1"); a device reports a packed number. Both
// are compared as major, minor and patch; what follows the patch does not count.
#pragma once

#include <cstdint>
#include <string>

struct FirmwareVersion {
  unsigned major = 0, minor = 0, patch = 0;

  bool operator==(const FirmwareVersion& o) const { return major == o.major && minor == o.minor && patch == o.patch; }
  bool operator!=(const FirmwareVersion& o) const { return !(*this == o); }
  std::string text() const;  // "2.12.4"

  // False when the text does not start with three dot-separated numbers.
  static bool parse(const std::string& text, FirmwareVersion* out);
  static FirmwareVersion fromPacked(uint32_t packed);
};
