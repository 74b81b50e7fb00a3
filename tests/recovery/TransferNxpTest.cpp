// The NXP flash transfer of a recovery against the boot-loader emulator: what
// lands in flash (under the chip's device key), the messages, and a chip that
// stops answering at the end or in the middle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IspTestSupport.h"
#include "RecoveredFlash.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"
#include "updater/UpdaterApp.h"

namespace {

using isptest::compareRecoveredFlash;
using isptest::IspSim;
using isptest::pattern;
using ::testing::HasSubstr;
using ::testing::Not;

// The handshake and the fingerprint, as the fingerprint step leaves the chip.
void fingerprint(IspSim& sim, uint32_t words[4]) {
  NXPSerialClient client;
  ASSERT_EQ(isptest::openAndSync(client, sim), aErrNone);
  ASSERT_EQ(client.readSerialNumber(), aErrNone);
  for (int i = 0; i < 4; ++i) words[i] = client.serialNumber()[i];
}

BirdFile keyed(const std::string& path, const uint32_t words[4]) {
  BirdFile bird(path);
  uint8_t identifier[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) identifier[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  bird.applyDeviceKey(identifier);
  return bird;
}

struct Outcome {
  bool ok;
  std::string out, err;
};

Outcome transfer(const BirdFile& bird, const std::string& port, int baud = 115200) {
  CLI_Display display;
  UpdaterApp app("http://127.0.0.1:9/cgi/u", "", &display);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool ok = app._transfer_firmware_nxp(&display, bird, port, baud);
  Outcome r{ok, testing::internal::GetCapturedStdout(), ""};
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Four firmware blocks, the last with an 8-byte payload: three are written,
// numbered 1 to 3 of 3; the chip is started at 0.
TEST(TransferNxp, WritesTheFirmwareBlocksUpToTheEndMarker) {
  cltest::TempDir dir;
  const std::string path = dir / "fw.bird";
  BirdWriter()
      .addDescriptor("t", "1.0.0", "00000000", "M")
      .addFirmware(0x0, pattern(5000, 1))
      .addFirmware(0x10000, pattern(1000, 2))
      .addFirmware(0x20000, pattern(40000, 3))
      .addFirmware(0x70000, pattern(4, 4))
      .writeFile(path);
  IspSim sim({"--uid", "11,2233,445566,778899AA"});
  uint32_t words[4];
  fingerprint(sim, words);
  const Outcome r = transfer(keyed(path, words), sim.pty());
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 1 of 3, 5000 bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 2 of 3, 1000 bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 3 of 3, 40000 bytes\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("block 4")));
  EXPECT_THAT(r.out, HasSubstr("Transferred 3 blocks, 46000 total bytes\nRebooting Device\n"));
  ASSERT_GE(sim.waitFor("go 0 T"), 0);
  EXPECT_EQ(compareRecoveredFlash(sim.flash(), path, words), "");
  // Every sector held old bytes: all of them went in one erase.
  EXPECT_EQ(sim.count("erased "), 1u);
  EXPECT_EQ(sim.count("erased 0 29"), 1u);
}

// A flash that is blank but for a few sectors of old bytes, none of them where
// the image goes: those sectors are erased (neighbours in one erase), the blank
// ones are not, and the flash ends as after a full erase and the write.
TEST(TransferNxp, ErasesOnlySectorsThatHoldBytes) {
  cltest::TempDir dir;
  const std::string path = dir / "fw.bird";
  BirdWriter().addFirmware(0x0, pattern(5000, 1)).addFirmware(0x10000, pattern(4, 2)).writeFile(path);
  std::string flash(512 * 1024, '\xFF');
  struct Old {
    uint32_t at, size;
  } old[] = {{0x3000, 0x1000}, {0x5000, 0x2000}, {0x30000 + 0x7FFC, 4}, {0x7FFFF, 1}};
  for (const Old& o : old) flash.replace(o.at, o.size, o.size, '\x5A');
  cltest::writeFile(dir / "flash.bin", flash);
  IspSim sim({"--flash", dir / "flash.bin"});
  uint32_t words[4];
  fingerprint(sim, words);
  const Outcome r = transfer(keyed(path, words), sim.pty());
  EXPECT_TRUE(r.ok) << r.err;
  ASSERT_GE(sim.waitFor("go 0 T"), 0);
  // Sectors 3, 5 and 6, the last word of 20, the last byte of 29.
  EXPECT_EQ(sim.count("erased "), 4u);
  for (const char* erase : {"erased 3 3", "erased 5 6", "erased 20 20", "erased 29 29"})
    EXPECT_EQ(sim.count(erase), 1u) << erase;
  EXPECT_EQ(compareRecoveredFlash(sim.flash(), path, words), "");
}

// Turning echo back on is the last command before the start: when the chip
// does not take it the recovery has not finished, and says so.
TEST(TransferNxp, ChipThatDoesNotTakeTheLastCommandIsAFailure) {
  cltest::TempDir dir;
  const std::string path = dir / "fw.bird";
  BirdWriter().addFirmware(0x0, pattern(1000, 1)).writeFile(path);
  // After the serial-number command: unlock, a blank check per sector (every
  // one holds old bytes), prepare, erase, echo off, write, prepare, copy; the
  // 39th command line, echo on, finds the chip mute.
  IspSim sim({"--mute-after", "38"});
  uint32_t words[4];
  fingerprint(sim, words);
  const Outcome r = transfer(keyed(path, words), sim.pty());
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.out,
              HasSubstr("Transferring firmware block 1 of 1, 1000 bytes\nTransferred 1 blocks, 1000 total bytes\n"));
  EXPECT_THAT(r.err, HasSubstr("Recovery Error transfering data to device ==> [18, "));
  EXPECT_THAT(r.out, Not(HasSubstr("Rebooting Device")));
  EXPECT_EQ(sim.count("go "), 0u);
}

// A line that drops in the middle of the flash write (the prepare before the
// first copy) fails the transfer; a second run erases everything again and
// recovers the chip.
TEST(TransferNxp, DroppedLineMidWriteFailsAndASecondRunRecovers) {
  cltest::TempDir dir;
  const std::string path = dir / "fw.bird";
  BirdWriter().addFirmware(0x0, pattern(9000, 5)).addFirmware(0x10000, pattern(4, 6)).writeFile(path);
  // Lines after the handshake: N, U, 30 blank checks, P, E, A 0, W, 92 data
  // lines with 5 checksums, then the prepare: line 134.
  IspSim sim({"--drop-line", "134"});
  uint32_t words[4];
  fingerprint(sim, words);
  const BirdFile bird = keyed(path, words);
  Outcome r = transfer(bird, sim.pty());
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 1 of 1, 9000 bytes\n"));
  ASSERT_GE(sim.waitFor("drop 134"), 0);
  EXPECT_THAT(r.out, Not(HasSubstr("Rebooting Device")));
  EXPECT_EQ(sim.count("copied"), 0u);
  EXPECT_NE(compareRecoveredFlash(sim.flash(), path, words), "");

  // As on a bench: the chip is reset into its boot loader and the recovery
  // runs again from the handshake.
  sim.reset();
  uint32_t again[4];
  fingerprint(sim, again);
  r = transfer(bird, sim.pty());
  EXPECT_TRUE(r.ok) << r.err;
  ASSERT_GE(sim.waitFor("go 0 T"), 0);
  EXPECT_EQ(compareRecoveredFlash(sim.flash(), path, words), "");
}

}  // namespace
