/*
 * Checks a flash image against what recovering a BIRD file must leave. It walks the file's
 * firmware blocks in order until one of length 8, and computes each expected byte from a 16-byte
 * key built from the fingerprint, the payload byte and the previous expected byte. A per-byte role
 * table records which bytes are firmware and which are copy tails. A last pass requires every byte
 * still in role 0 to be 0xFF. The first mismatch comes back as a message, a match as an empty
 * string.
 */
#include "RecoveredFlash.h"

#include <cstdio>
#include <vector>

#include "firmware/BirdFile.h"

namespace isptest {

namespace {

constexpr size_t kChunk = 4096;

// Smallest copy size that holds n: 5 gives 256, 904 gives 1024; anything above 4096 comes back
// unchanged.
size_t copySize(size_t n) {
  for (size_t size : {256u, 512u, 1024u, 4096u})
    if (n <= size) return size;
  return n;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

}  // namespace

std::string compareRecoveredFlash(const std::string& flash, const std::string& birdPath,
                                  const uint32_t fingerprint[4]) {
  BirdFile bird(birdPath);
  // The key: the fingerprint's words in order, each most significant byte first.
  uint8_t key[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) key[4 * w + b] = static_cast<uint8_t>(fingerprint[w] >> (24 - 8 * b));

  // 0: must be erased; 1: firmware; 2: copy tail, anything goes.
  std::vector<uint8_t> role(flash.size(), 0);
  int number = 0;
  for (const BirdBlock& block : bird.blocksOfType(kBirdBlockFirmware)) {
    ++number;
    if (block.length == 8) break;
    const uint8_t* data = block.data();
    const size_t length = block.dataLength();
    uint8_t chain = 0;
    for (size_t i = 0; i < length; ++i) {
      // With key 01 02 03 04 and payload 00 00 00 this yields 01, 03, 00; chain restarts at 0 for
      // every block.
      const uint8_t want = static_cast<uint8_t>(key[i % 16] ^ data[i] ^ chain);
      chain = want;
      const size_t at = static_cast<size_t>(block.address) + i;
      if (at >= flash.size()) return "firmware block " + std::to_string(number) + " runs past the flash at " + hex(at);
      const uint8_t got = static_cast<uint8_t>(flash[at]);
      if (got != want)
        return "firmware block " + std::to_string(number) + " differs at " + hex(static_cast<uint32_t>(at)) + ": " +
               hex(got) + " instead of " + hex(want);
      role[at] = 1;
    }
    // Chunks mirror the recovery's writes; a 5000-byte block splits into 4096 with no tail and
    // 904, which leaves 120 tail bytes.
    for (size_t done = 0; done < length; done += kChunk) {
      const size_t n = length - done < kChunk ? length - done : kChunk;
      const size_t from = block.address + done;
      for (size_t at = from + n; at < from + copySize(n) && at < flash.size(); ++at)
        if (role[at] == 0) role[at] = 2;
    }
  }
  for (size_t at = 0; at < flash.size(); ++at)
    if (role[at] == 0 && static_cast<uint8_t>(flash[at]) != 0xFF)
      return "byte at " + hex(static_cast<uint32_t>(at)) + " outside the firmware is " +
             hex(static_cast<uint8_t>(flash[at])) + ", not erased";
  return "";
}

}  // namespace isptest
