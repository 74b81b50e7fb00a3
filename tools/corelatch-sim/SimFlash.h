// The device's emulated flash: the bytes written so far as runs of contiguous
// addresses (never-written bytes read as erased, 0xFF), saved to and loaded from
// a dump file that tests compare with the firmware they installed.
//
// Dump file: for each run in ascending address order, its address and its
// length (both 32-bit big-endian), then its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class Flash {
 public:
  void write(uint32_t address, const uint8_t* data, size_t count);
  // count bytes from address; bytes never written read 0xFF.
  std::vector<uint8_t> read(uint32_t address, size_t count) const;
  const std::map<uint32_t, std::vector<uint8_t>>& runs() const { return runs_; }
  bool empty() const { return runs_.empty(); }

  // Write the dump to path through a temporary file, so a reader never sees a
  // half-written one. Both answer an error text, empty on success.
  std::string save(const std::string& path) const;
  // A missing file is an empty flash.
  std::string load(const std::string& path);

 private:
  std::map<uint32_t, std::vector<uint8_t>> runs_;  // start -> bytes; runs neither overlap nor touch
};

// Writes text to path through a temporary file; answers an error text.
std::string writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace sim
