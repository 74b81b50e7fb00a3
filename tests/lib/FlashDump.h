// Reading the flash dump a simulated device keeps in its state directory
// (DIR/SERIAL/flash.bin: for each written run its address and length, 32-bit
// big-endian, then its bytes).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace cltest {

class FlashDump {
 public:
  explicit FlashDump(const std::string& path) {
    const std::string all = pathExists(path) ? readFile(path) : std::string();
    size_t at = 0;
    auto u32 = [&](uint32_t& v) {
      if (all.size() - at < 4) return false;
      v = 0;
      for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(all[at + i]);
      at += 4;
      return true;
    };
    while (at < all.size()) {
      uint32_t start, length;
      if (!u32(start) || !u32(length) || all.size() - at < length) {
        valid_ = false;
        return;
      }
      runs_[start].assign(all.begin() + long(at), all.begin() + long(at + length));
      at += length;
    }
  }
  bool valid() const { return valid_; }
  const std::map<uint32_t, std::vector<uint8_t>>& runs() const { return runs_; }
  // count bytes from address; never-written bytes read 0xFF.
  std::vector<uint8_t> read(uint32_t address, size_t count) const {
    std::vector<uint8_t> out(count, 0xFF);
    for (const auto& [start, bytes] : runs_)
      for (size_t i = 0; i < bytes.size(); ++i) {
        const uint64_t a = uint64_t(start) + i;
        if (a >= address && a < uint64_t(address) + count) out[size_t(a - address)] = bytes[i];
      }
    return out;
  }

 private:
  std::map<uint32_t, std::vector<uint8_t>> runs_;
  bool valid_ = true;
};

}  // namespace cltest
