// The identity header this project puts at the start of the firmware images it
// makes for samples and tests: a marker, the packed firmware version and the
// build number, all big-endian. The device simulator reads it from its flash
// when it reboots, so a simulated device runs the version and build it was given.
// Header-only and free of dependencies so the simulator can use it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace FirmwareImage {

constexpr uint8_t kMarker[4] = {'C', 'L', 'F', 'W'};
constexpr size_t kHeaderSize = 12;

struct Identity {
  uint32_t version = 0;  // packed as the device reports it
  uint32_t build = 0;
};

inline void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline std::vector<uint8_t> header(const Identity& id) {
  std::vector<uint8_t> out(kMarker, kMarker + 4);
  putU32(out, id.version);
  putU32(out, id.build);
  return out;
}

// True when data begins with a header; its fields go to out.
inline bool read(const uint8_t* data, size_t size, Identity& out) {
  if (!data || size < kHeaderSize) return false;
  for (size_t i = 0; i < 4; ++i)
    if (data[i] != kMarker[i]) return false;
  auto u32 = [&](size_t at) {
    return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
  };
  out.version = u32(4);
  out.build = u32(8);
  return true;
}

}  // namespace FirmwareImage
