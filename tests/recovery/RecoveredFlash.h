// What a serial recovery must leave in an NXP part's flash, checked against the
// emulator's flash dump: the BIRD file's firmware blocks, in file order up to the
// first whose payload is only 8 bytes (the recovery stops there), each with the
// device key of the chip's fingerprint applied; every other byte erased, except
// the tails of the whole-size copies (256, 512, 1024 or 4096 bytes per chunk of
// at most 4096), which hold whatever the RAM buffer held.
//
// The key transform is written out here from its definition rather than taken
// from the loader, so a fault in the loader's transform shows.
#pragma once

#include <cstdint>
#include <string>

namespace isptest {

// Empty when the flash image is what the recovery of birdPath into a chip with
// this fingerprint (four words as the serial-number command answers them) must
// leave; otherwise the first difference in words.
std::string compareRecoveredFlash(const std::string& flash, const std::string& birdPath,
                                  const uint32_t fingerprint[4]);

}  // namespace isptest
