// -U -t RECOVER of the real Updater against the boot-ROM emulators and the
// reference update server: the chip's fingerprint names the device and build
// (the server's fixes file), the BIRD file is downloaded into the store, and
// the firmware goes into an NXP part's flash through its ISP boot loader, or
// into an i.MX part through the liveloader its ROM starts on the simulated USB
// bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SdpTestSupport.h"
#include "../server/ReferenceServer.h"
#include "FlashDump.h"
#include "IspTestSupport.h"
#include "RecoveryNetwork.h"
#include "RecoveredFlash.h"
#include "TestSupport.h"
#include "aVersion.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"

namespace {

namespace fs = std::filesystem;
using isptest::compareRecoveredFlash;
using isptest::IspSim;
using isptest::pattern;
using sdptest::SdpSim;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUid = "11,2233,445566,778899AA";
const uint32_t kWords[4] = {0x11, 0x2233, 0x445566, 0x778899AA};
constexpr const char* kImxPrint = "0A1B2C3D,4E5F6071,8293A4B5,C6D7E8F9";

// The firmware blocks of the file, each at its address, and nothing else
// written: what a liveloader leaves in flash after a recovery.
void expectFlashHolds(const cltest::FlashDump& flash, const std::string& birdPath) {
  ASSERT_TRUE(flash.valid());
  BirdFile bird(birdPath);
  size_t bytes = 0;
  for (const BirdBlock& b : bird.blocksOfType(kBirdBlockFirmware)) {
    EXPECT_EQ(flash.read(b.address, b.dataLength()), std::vector<uint8_t>(b.data(), b.data() + b.dataLength()))
        << "block at " << std::hex << b.address;
    bytes += b.dataLength();
  }
  size_t written = 0;
  for (const auto& run : flash.runs()) written += run.second.size();
  EXPECT_EQ(written, bytes) << "the flash holds more than the firmware";
}

class Recover : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_OWN_NETWORK(); }
  Recover() {
    // The NXP device 1234ABCD: build 99 with four firmware blocks, the last
    // only an address and four bytes (the end marker), and build 123 with one.
    fs::create_directories(dir / "repo/1234ABCD");
    nxpBird(99, dir / "repo/1234ABCD/99.bird", true);
    nxpBird(123, dir / "repo/1234ABCD/123.bird", false);
    // The i.MX device 40F5849A, and the default recovery image (liveloader).
    fs::create_directories(dir / "repo/40F5849A");
    BirdWriter()
        .addDescriptor("CoreLatch", "2.13.0", "40F5849A", "CL-USBHub4")
        .addFirmware(0x8000, BirdWriter::sampleFirmware(3000, aVersion_Pack(2, 13, 0), 555, 7))
        .addFirmware(0x10000, BirdWriter::sampleImage(700, 8))
        .writeFile(dir / "repo/40F5849A/555.bird");
    fs::create_directories(dir / "repo/DEADDEAD");
    BirdWriter()
        .addDescriptor("liveloader", "1.0.0", "DEADDEAD", "M")
        .addLoader(0x00900000, sdptest::bootable(2500, 0x400, 0x00900000))
        .addStartAddress(0x00900400)
        .writeFile(dir / "repo/DEADDEAD/77.bird");
    std::ofstream(dir / "fixes.txt") << "# fingerprint -> serial build\n"
                                     << "00000011 00002233 00445566 778899AA 1234ABCD 99\n"
                                     << "0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9 40F5849A 555\n";
    server = std::make_unique<cltest::ReferenceServer>(
        std::vector<std::string>{"--repo", dir / "repo", "--fixes", dir / "fixes.txt", "--http", "0"},
        dir / "server.log");
  }

  void nxpBird(uint32_t build, const std::string& path, bool endMarker) {
    BirdWriter w;
    w.addDescriptor("CoreLatch", "1.0." + std::to_string(build % 100), "00000000", "M");
    w.addFirmware(0x0, pattern(5000, build)).addFirmware(0x10000, pattern(1000, build + 1));
    if (endMarker) w.addFirmware(0x20000, pattern(6000, build + 2)).addFirmware(0x70000, pattern(4, 4));
    ASSERT_TRUE(w.writeFile(path));
  }

  cltest::RunResult updater(std::vector<std::string> args, const std::string& usbBus = "") {
    args.insert(args.end(), {"-i", dir / "home", "-u", server->url()});
    cltest::RunOptions options;
    options.setEnv["HOME"] = dir / "home";
    options.setEnv["no_proxy"] = "*";
    if (!usbBus.empty()) options.setEnv["CORELATCH_USB_BUS"] = usbBus;
    options.unsetEnv = {"HOMEDRIVE", "HOMEPATH", "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    if (usbBus.empty()) options.unsetEnv.push_back("CORELATCH_USB_BUS");
    options.timeoutSeconds = 90;
    return cltest::runProgram(cltest::binPath("Updater"), args, options);
  }

  // -U -t RECOVER through the emulator's port, with the application's traces
  // (trace: a -X mask that holds them). The handshake reads each answer after
  // a fixed wait that an emulator on a busy machine may miss (see
  // isptest::openAndSync); a run whose handshake did not complete is not what
  // these tests are about, so the chip is reset into its boot loader and the
  // run made again, up to three runs.
  cltest::RunResult recoverNxp(IspSim& sim, std::vector<std::string> extra = {}, const char* trace = "0x00010000") {
    std::vector<std::string> args{"-U", "-t", "RECOVER", "-s", sim.pty(), "-X", trace};
    args.insert(args.end(), extra.begin(), extra.end());
    cltest::RunResult r;
    for (int run = 0; run < 3; ++run) {
      if (run) sim.reset();
      r = updater(args);
      if (r.err.find("Could not communicate with device over serial port") == std::string::npos) break;
    }
    return r;
  }

  cltest::TempDir dir;
  std::unique_ptr<cltest::ReferenceServer> server;
};

// The fingerprint names device 1234ABCD and build 99; its file is downloaded
// and three of its four firmware blocks are written (the fourth is the end
// marker) under the chip's device key, then the chip is started.
TEST_F(Recover, NxpPartGetsTheServersBuildUpToTheEndMarker) {
  IspSim sim({"--uid", kUid});
  const cltest::RunResult r = recoverNxp(sim);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Recovering firmware with build: 99\n"));
  EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 1 of 3, 5000 bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 3 of 3, 6000 bytes\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("block 4")));
  EXPECT_THAT(r.out, HasSubstr("Transferred 3 blocks, 12000 total bytes\nRebooting Device\nUpdate time: "));
  EXPECT_TRUE(fs::exists(dir / "home/updater/1234ABCD/99.bird"));
  ASSERT_GE(sim.waitFor("go 0 T"), 0);
  EXPECT_EQ(compareRecoveredFlash(sim.flash(), dir / "repo/1234ABCD/99.bird", kWords), "");
}

// -b replaces the server's build; -o sets the rate of the flash transfer only:
// the fingerprint is taken at 115200 baud.
TEST_F(Recover, BuildAndBaudRateOfTheCommandLine) {
  IspSim sim({"--uid", kUid});
  const cltest::RunResult r = recoverNxp(sim, {"-b", "123", "-o", "9600"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Recovering firmware with build: 123\n"));
  // The file has no end marker: both blocks are written and counted.
  EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 2 of 2, 1000 bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("Transferred 2 blocks, 6000 total bytes\n"));
  EXPECT_TRUE(fs::exists(dir / "home/updater/1234ABCD/123.bird"));
  EXPECT_FALSE(fs::exists(dir / "home/updater/1234ABCD/99.bird"));
  ASSERT_GE(sim.waitFor("go 0 T"), 0);
  EXPECT_EQ(compareRecoveredFlash(sim.flash(), dir / "repo/1234ABCD/123.bird", kWords), "");
  // The line's rate as the emulator saw it, in order: the handshake and the
  // serial number at 115200, everything from the unlock on at 9600.
  const int fast = sim.waitFor("baud 115200");
  const int serial = sim.waitFor("rx N");
  const int slow = sim.waitFor("baud 9600");
  const int unlock = sim.waitFor("unlocked");
  ASSERT_GE(fast, 0);
  ASSERT_GE(slow, 0);
  EXPECT_LT(fast, serial);
  EXPECT_LT(serial, slow);
  EXPECT_LT(slow, unlock);
}

// Refusals before anything is written: the file of one device (it carries a
// serial-number record), and a fingerprint the server does not know.
TEST_F(Recover, RefusedBeforeTheFlashIsTouched) {
  BirdWriter()
      .addDescriptor("CoreLatch", "1.0.0", "1234ABCD", "M")
      .addFirmware(0x0, pattern(1000, 3))
      .addSerialRecord(0x100, 0)
      .writeFile(dir / "personal.bird");
  struct Case {
    const char* uid;
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {kUid, {"-f", dir / "personal.bird"}, "Updater does not support offline recovery\n"},
      {"1,2,3,4", {}, "Failed to retrieve recovery information from Vexalind server\n"},
  };
  for (const Case& c : cases) {
    IspSim sim({"--uid", c.uid});
    const cltest::RunResult r = recoverNxp(sim, c.extra);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.out, Not(HasSubstr("Update time")));
    ASSERT_GE(sim.waitFor("rx N"), 0);
    EXPECT_EQ(sim.count("unlocked"), 0u) << c.message;
  }
}

// An earlier session leaves the part synchronised until it is reset: a -N, a
// recovery whose line went quiet between two commands (echo off by then), one
// cut off in the middle of a data write. The next recovery, without a reset,
// takes the part over as it is in the first two; the third finds no part in
// command mode, says to reset it and writes nothing; after the reset a run
// erases again and recovers it.
TEST_F(Recover, NextRunAfterAnEarlierSessionWithoutAReset) {
  struct Case {
    const char* what;
    const char* dropLine;  // the earlier run is a recovery that loses this line
    bool takenOver;
  } cases[] = {
      {"after -N", nullptr, true},
      // Lines after the handshake: N, U, 30 blank checks (the flash holds old
      // bytes everywhere), P, E, A 0, W, 92 data lines with 5 checksums, then
      // the prepare before the first copy: line 134.
      {"cut off between commands", "134", true},
      // The fourth data line of the first group: the part waits for its
      // checksum line for ever.
      {"cut off in a data write", "40", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--uid", kUid};
    if (c.dropLine) args.insert(args.end(), {"--drop-line", c.dropLine});
    IspSim sim(args);
    if (c.dropLine) {
      const cltest::RunResult r = recoverNxp(sim);
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_THAT(r.err, HasSubstr("Failed to transfer firmware\n")) << c.what;
      EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 1 of 3")) << c.what;
      EXPECT_THAT(r.out, Not(HasSubstr("Rebooting Device"))) << c.what;
      ASSERT_GE(sim.waitFor(std::string("drop ") + c.dropLine), 0) << c.what;
      EXPECT_EQ(sim.count("go "), 0u) << c.what;
      EXPECT_EQ(sim.count("copied"), 0u) << c.what;
      EXPECT_NE(compareRecoveredFlash(sim.flash(), dir / "repo/1234ABCD/99.bird", kWords), "") << c.what;
    } else {
      const cltest::RunResult r = updater({"-N", "-s", sim.pty()});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_GE(sim.waitFor("rx N"), 0);
    }
    const size_t handshakes = sim.count("synced ");

    // No reset, and no retry: the run must make do with the part as it is.
    cltest::RunResult r = updater({"-U", "-t", "RECOVER", "-s", sim.pty(), "-X", "0x00010000"});
    if (c.takenOver) {
      EXPECT_EQ(r.status, 0) << c.what << r.err;
      EXPECT_THAT(r.err, HasSubstr("The chip was synchronised already: using it as it is\n")) << c.what;
      EXPECT_THAT(r.out, HasSubstr("Transferred 3 blocks, 12000 total bytes\nRebooting Device\n")) << c.what;
      ASSERT_GE(sim.waitFor("go 0 T"), 0) << c.what;
      EXPECT_EQ(sim.count("synced "), handshakes) << c.what;
      EXPECT_EQ(compareRecoveredFlash(sim.flash(), dir / "repo/1234ABCD/99.bird", kWords), "") << c.what;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_THAT(r.err, HasSubstr("The chip on " + sim.pty() +
                                 " answered neither boot loader: reset it into its boot loader (hold ISP low and "
                                 "reset) and run the command again.\nCould not get Device Identifier\n"))
        << c.what;
    EXPECT_THAT(r.out, Not(HasSubstr("Transferring"))) << c.what;
    EXPECT_EQ(sim.count("unlocked"), 1u) << c.what;

    sim.reset();
    // With the NXP client's and the transfer's error traces too, should it fail.
    r = recoverNxp(sim, {}, "0x00011100");
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    ASSERT_GE(sim.waitFor("go 0 T"), 0) << c.what;
    EXPECT_EQ(compareRecoveredFlash(sim.flash(), dir / "repo/1234ABCD/99.bird", kWords), "") << c.what;
  }
}

// An i.MX part: the default recovery image is downloaded and goes over the
// ROM's HID side, the liveloader appears on the USB bus as DEADDEAD and gives
// the fingerprint, which names device 40F5849A and build 555; the firmware goes
// through the liveloader, which then runs it, and -D lists it so.
TEST_F(Recover, ImxPartEndsRunningTheNewFirmware) {
  const std::string bus = dir / "usb.sock";
  SdpSim sim(SdpSim::Hid{}, {"--usb-bus", bus, "--fingerprint", kImxPrint, "--restart-ms", "200"});
  const cltest::RunResult r = updater({"-U", "-t", "RECOVER", "-s", "USB"}, bus);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Recovering firmware with build: 555\n"));
  EXPECT_THAT(r.out, HasSubstr("Transferred 2 blocks, "));
  EXPECT_THAT(r.out, HasSubstr("Update time: "));
  EXPECT_TRUE(fs::exists(dir / "home/updater/DEADDEAD/77.bird"));
  EXPECT_TRUE(fs::exists(dir / "home/updater/40F5849A/555.bird"));
  EXPECT_EQ(sim.count("jump 00900400"), 1u);

  cltest::RunResult listed;
  for (int attempt = 0; attempt < 50; ++attempt) {
    listed = updater({"-D"}, bus);
    if (listed.out.find("2.13.0") != std::string::npos) break;
    usleep(100000);
  }
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("DEADDEAD"));
  EXPECT_THAT(listed.out, HasSubstr("2.13.0"));
  EXPECT_THAT(listed.out, HasSubstr("555"));
}

// -d names the device of an i.MX part. Its store entry gives the liveloader
// only when the file it downloaded last holds a loader; otherwise the default
// recovery image goes (downloaded when the store lacks it), and its liveloader
// comes up as DEADDEAD. The device's own files are downloaded for the firmware
// only: the server's build for the fingerprint (555), never its latest (600).
TEST_F(Recover, ImxPartNamedByItsSerialNumber) {
  BirdWriter()
      .addDescriptor("CoreLatch", "2.14.0", "40F5849A", "CL-USBHub4")
      .addFirmware(0x8000, BirdWriter::sampleFirmware(3000, aVersion_Pack(2, 14, 0), 600, 9))
      .writeFile(dir / "repo/40F5849A/600.bird");
  // A liveloader of the device's own.
  BirdWriter()
      .addDescriptor("liveloader", "1.0.1", "40F5849A", "CL-USBHub4")
      .addLoader(0x00920000, sdptest::bootable(1000, 0, 0x00920000))
      .addStartAddress(0x00920000)
      .writeFile(dir / "repo/40F5849A/556.bird");
  struct Case {
    const char* what;
    std::vector<std::string> before;  // a run that fills the store first
    const char* liveSerial;           // what the chip's liveloader comes up as
    const char* loaded;               // the liveloader's way into RAM
    const char* jump;
    std::vector<const char*> stored, notStored;  // the store afterwards
  } cases[] = {
      {"empty store",
       {},
       "DEADDEAD",
       "written 2500 00900000",
       "jump 00900400",
       {"DEADDEAD/77.bird", "40F5849A/555.bird"},
       {"40F5849A/600.bird"}},
      {"the device's firmware stored",
       {"-G", "-d", "40F5849A"},
       "DEADDEAD",
       "written 2500 00900000",
       "jump 00900400",
       {"DEADDEAD/77.bird", "40F5849A/555.bird", "40F5849A/600.bird"},
       {}},
      {"the device's own liveloader stored",
       {"-G", "-d", "40F5849A", "-b", "556"},
       "40F5849A",
       "written 1000 00920000",
       "jump 00920000",
       {"40F5849A/556.bird", "40F5849A/555.bird"},
       {"DEADDEAD", "40F5849A/600.bird"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::remove_all(dir / "home");
    if (!c.before.empty()) {
      ASSERT_EQ(updater(c.before).status, 0) << c.what;
    }
    const std::string bus = dir / ("usb" + std::to_string(++n) + ".sock");
    const std::string state = dir / ("state" + std::to_string(n));
    SdpSim sim(SdpSim::Hid{}, {"--usb-bus", bus, "--fingerprint", kImxPrint, "--restart-ms", "200", "--state", state,
                               "--loader-serial", c.liveSerial});
    const cltest::RunResult r = updater({"-U", "-t", "RECOVER", "-s", "USB", "-d", "40F5849A"}, bus);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_THAT(r.out, HasSubstr("Recovering firmware with build: 555\n")) << c.what;
    sim.stop();
    EXPECT_EQ(sim.count(c.loaded), 1u) << c.what;
    EXPECT_EQ(sim.count("written "), 1u) << c.what;
    EXPECT_EQ(sim.count("jump "), 1u) << c.what;
    EXPECT_EQ(sim.count(c.jump), 1u) << c.what;
    expectFlashHolds(cltest::FlashDump(state + "/" + c.liveSerial + "/flash.bin"), dir / "repo/40F5849A/555.bird");
    const std::string store = dir / "home/updater/";
    for (const char* f : c.stored) EXPECT_TRUE(fs::exists(store + f)) << c.what << ": " << f;
    for (const char* f : c.notStored) EXPECT_FALSE(fs::exists(store + f)) << c.what << ": " << f;
  }
}

// The liveloader's identifier option answers an error: the fingerprint step
// names the identifier and the recovery stops there.
TEST_F(Recover, ImxIdentifierThatCannotBeReadStopsTheRecovery) {
  const std::string bus = dir / "usb.sock";
  std::ofstream(dir / "loader.json") << R"({"faults": [{"command": 3, "index": 0, "option": 39, "error": 2}]})";
  SdpSim sim(SdpSim::Hid{}, {"--usb-bus", bus, "--device", dir / "loader.json"});
  const cltest::RunResult r = updater({"-U", "-t", "RECOVER", "-s", "USB", "-X", "0x00010000"}, bus);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error getting Identifier 0.\n"));
  EXPECT_THAT(r.err, HasSubstr("Could not get Device Identifier\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Recovering")));
}

}  // namespace
