// The flash comparison that recovery tests rely on: on hand-made images (it must
// catch what it is there to catch), and on the emulator's flash after the ISP
// client wrote a keyed image chunk by chunk as the recovery does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IspTestSupport.h"
#include "RecoveredFlash.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"

using isptest::compareRecoveredFlash;
using isptest::IspSim;
using isptest::pattern;

namespace {

constexpr size_t kFlashSize = 512 * 1024;

std::string erased() { return std::string(kFlashSize, '\xFF'); }

void put(std::string& flash, size_t at, const std::vector<uint8_t>& bytes) {
  flash.replace(at, bytes.size(), std::string(bytes.begin(), bytes.end()));
}

// Two firmware blocks, then one whose payload is 8 bytes (an address and four
// bytes, which the recovery does not write), then one more it never reaches.
std::string smallBird(const cltest::TempDir& dir) {
  const std::string path = dir / "small.bird";
  BirdWriter()
      .addDescriptor("t", "1.0.0", "00000000", "M")
      .addFirmware(0x100, {0x00, 0x00, 0x00})
      .addFirmware(0x2000, {0x10, 0x20, 0x40, 0x80, 0x01})
      .addFirmware(0x3000, {0xAA, 0xAA, 0xAA, 0xAA})
      .addFirmware(0x4000, {0x55, 0x55, 0x55, 0x55, 0x55})
      .writeFile(path);
  return path;
}

TEST(RecoveredFlash, CatchesWhatARecoveryMustNotLeave) {
  cltest::TempDir dir;
  const std::string bird = smallBird(dir);
  // Key bytes 01 02 03 04, then zeros: three zero bytes become 01, 01^02, 03^03;
  // with a zero key each byte is XORed with the one before.
  const uint32_t fingerprint[4] = {0x01020304, 0, 0, 0};
  std::string good = erased();
  put(good, 0x100, {0x01, 0x03, 0x00});
  put(good, 0x2000, {0x11, 0x33, 0x70, 0xF4, 0xF5});
  // What a 256-byte copy brings along after the data is not judged.
  good[0x2000 + 5] = 0x42;

  struct Case {
    const char* name;
    size_t at;
    char byte;
    const char* problem;  // empty: a match
  } cases[] = {
      {"as recovered", 0, '\xFF', ""},
      {"a firmware byte differs", 0x101, '\x02', "firmware block 1 differs at 0x101: 0x2 instead of 0x3"},
      {"the key was not applied", 0x100, '\x00', "firmware block 1 differs at 0x100: 0x0 instead of 0x1"},
      {"stray byte", 0x7FFFF, '\x00', "byte at 0x7FFFF outside the firmware is 0x0, not erased"},
      {"byte after the copy", 0x2000 + 256, '\x00', "byte at 0x2100 outside the firmware is 0x0, not erased"},
      {"the 8-byte block written", 0x3000, '\xAA', "byte at 0x3000 outside the firmware is 0xAA, not erased"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string flash = good;
    if (c.byte != '\xFF' || c.at) flash[c.at] = c.byte;
    EXPECT_EQ(compareRecoveredFlash(flash, bird, fingerprint), c.problem);
  }
}

// Writes the firmware blocks as the recovery does: chunks of at most 4096
// bytes through the RAM buffer, each copied whole-size to its flash address.
void writeFirmware(NXPSerialClient& client, BirdFile& bird) {
  for (const BirdBlock& block : bird.blocksOfType(kBirdBlockFirmware)) {
    if (block.length == 8) break;
    for (uint32_t done = 0; done < block.dataLength(); done += 4096) {
      const uint32_t n = std::min<uint32_t>(4096, block.dataLength() - done);
      const uint32_t at = block.address + done;
      ASSERT_EQ(client.Write(NXPSerialClient::kRamAddress, n, block.data() + done), aErrNone);
      ASSERT_EQ(client.prepareSectors(NXPSerialClient::sectorOf(at), NXPSerialClient::sectorOf(at + n - 1)), aErrNone);
      ASSERT_EQ(client.copy(at, NXPSerialClient::kRamAddress, NXPSerialClient::copySize(n)), aErrNone);
    }
  }
}

TEST(RecoveredFlash, MatchesTheEmulatorAfterAKeyedWrite) {
  cltest::TempDir dir;
  const std::string path = dir / "fw.bird";
  BirdWriter()
      .addDescriptor("t", "1.0.0", "00000000", "M")
      .addFirmware(0x0, pattern(5000, 1))
      .addFirmware(0x10000, pattern(1000, 2))
      .addFirmware(0x20000, pattern(4, 3))  // payload of 8 bytes: not written
      .writeFile(path);
  IspSim sim({"--uid", "11,2233,445566,778899AA"});
  NXPSerialClient client;
  ASSERT_EQ(isptest::openAndSync(client, sim), aErrNone);
  ASSERT_EQ(client.readSerialNumber(), aErrNone);
  const uint32_t* words = client.serialNumber();
  ASSERT_EQ(client.unlock(), aErrNone);
  ASSERT_EQ(client.prepareSectors(0, 29), aErrNone);
  ASSERT_EQ(client.eraseSectors(0, 29), aErrNone);
  ASSERT_EQ(client.setEcho(false), aErrNone);

  BirdFile bird(path);
  uint8_t identifier[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) identifier[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  bird.applyDeviceKey(identifier);
  writeFirmware(client, bird);
  ASSERT_GE(sim.waitFor("copied 1024"), 0);
  EXPECT_EQ(compareRecoveredFlash(sim.flash(), path, words), "");
  // The same image from a chip of another fingerprint does not pass.
  const uint32_t other[4] = {words[0], words[1], words[2], words[3] ^ 1};
  EXPECT_NE(compareRecoveredFlash(sim.flash(), path, other), "");
}

}  // namespace
