// -U of the real Updater against the device simulator (simulated USB bus, TCP/IP
// in the test's own network, a router's network) and the reference update
// server: which file is chosen, what reaches the flash, what the store records,
// and the failures on the way, each checked in the flash and the store afterwards.
#include "UpdateE2E.h"

namespace {

using namespace updatetest;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kOldDevice{"--model", "14", "--firmware", "2.10.4", "--build", "150"};

// The older build the tests offer beside the default 2.12.4 build 200.
BirdSpec build150() {
  BirdSpec b;
  b.version = "2.10.4";
  b.build = 150;
  return b;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Update : public UpdateE2E {
 protected:
  // The store holds 200.bird (2.12.4); the server lists 150 and 200.
  void storeAndServer() {
    const std::string folder = deviceFolder();
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(dir / "repo/40F5849A");
    BirdSpec b200;
    writeBird(folder + "/200.bird", b200);
    writeBird(dir / "repo/40F5849A/200.bird", b200);
    const BirdSpec b150 = build150();
    writeBird(dir / "repo/40F5849A/150.bird", b150);
    startServer();
  }
  std::string file(const std::string& name, const BirdSpec& spec) {
    const std::string path = dir / name;
    writeBird(path, spec);
    return path;
  }
};

// The latest build is in the store: no download; data as chunks (-m 0) and as UEI
// bytes make the same flash, which is the file's firmware; the history is kept.
TEST_F(Update, FromTheStoreInChunksAndInUeiBytesGivesTheSameFlash) {
  storeAndServer();
  std::vector<cltest::FlashDump> flashes;
  for (bool uei : {false, true}) {
    SCOPED_TRACE(uei ? "UEI bytes" : "chunks");
    Device device(dir.path() + (uei ? "/u" : "/c"), kOldDevice);
    std::vector<std::string> args{"-U", "-d", kSerialText};
    if (!uei) args.insert(args.end(), {"-m", "0"});
    const auto r = updater(args, device);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Updating firmware with build: 200\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Downloading")));
    EXPECT_THAT(r.out, HasSubstr("Transferring loader block 1 of 1, 704 bytes\n"));
    EXPECT_THAT(r.out, HasSubstr("Transferring firmware block 1 of 1, 2504 bytes\n"));
    EXPECT_THAT(r.out, HasSubstr("Update time: "));
    EXPECT_THAT(r.out, HasSubstr("\nDevice [40F5849A] now runs firmware 2.12.4 (build 200)\n"));
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress bar off a terminal";
    // The loader always goes in chunks (26 of 26 bytes); the firmware only without UEI bytes.
    const size_t fullChunks = device.proc().countLines("rx 06 1C 5F 01 ");
    EXPECT_EQ(device.proc().countLines("rx 06 1C 5F 8A 20 ") > 0, uei);
    EXPECT_EQ(fullChunks == 26, uei) << fullChunks;
    EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=200.bird\n"));
    EXPECT_THAT(settings(), HasSubstr("LAST_TRANSFER_DATE="));
    flashes.push_back(device.flash());
    expectFlashHolds(flashes.back(), deviceFolder() + "/200.bird");
  }
  EXPECT_EQ(flashes[0].runs(), flashes[1].runs());
}

TEST_F(Update, ANewerBuildOnlyOnTheServerLeavesTheLatestDownload) {
  std::filesystem::create_directories(deviceFolder());
  std::filesystem::create_directories(dir / "repo/40F5849A");
  const BirdSpec b150 = build150();
  writeBird(deviceFolder() + "/150.bird", b150);
  writeBird(dir / "repo/40F5849A/150.bird", b150);
  writeBird(dir / "repo/40F5849A/200.bird", BirdSpec());
  cltest::writeFile(deviceFolder() + "/.settings", "LATEST_DOWNLOAD=150.bird\n");
  startServer();
  Device device(dir / "dev", {"--model", "14", "--firmware", "2.9.10", "--build", "100"});
  const auto r = updater({"-U", "-d", kSerialText}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("New firmware is available.  Updater will proceed if valid firmware is found "
                               "locally.\nUpdating with the Latest Download\nUpdating firmware with build: 150\n"));
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] now runs firmware 2.10.4 (build 150)\n"));
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=150.bird\n"));
  expectFlashHolds(device.flash(), deviceFolder() + "/150.bird");
}

// -b names the build: no server is asked; a build the store does not hold is
// not downloaded by -U alone.
TEST_F(Update, TheBuildNamedWithB) {
  std::filesystem::create_directories(deviceFolder());
  const BirdSpec b150 = build150();
  writeBird(deviceFolder() + "/150.bird", b150);
  writeBird(deviceFolder() + "/200.bird", BirdSpec());
  Device device(dir / "dev", {"--model", "14", "--firmware", "2.12.4", "--build", "200"});
  auto r = updater({"-U", "-d", kSerialText, "-b", "999"}, device);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Updating firmware with build: 999\n"));
  EXPECT_THAT(r.err, HasSubstr("Failed to load bird file\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Transferring")));
  r = updater({"-U", "-d", kSerialText, "-b", "150"}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] now runs firmware 2.10.4 (build 150)\n"));
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=150.bird\n"));
  expectFlashHolds(device.flash(), deviceFolder() + "/150.bird");
}

TEST_F(Update, NoServerAndNoHistory) {
  Device device(dir / "dev", kOldDevice);
  const auto r = updater({"-U", "-d", kSerialText, "-X", "1"}, device);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Could not convert  to int.\n"));
  EXPECT_THAT(r.err, HasSubstr("Could not find valid build for this device.\nUpdate of [40F5849A] failed while "
                               "choosing the build: nothing was written to the device; download one with -G"));
  EXPECT_FALSE(cltest::pathExists(deviceFolder())) << "a failed update makes no device folder";
  EXPECT_FALSE(cltest::pathExists(".settings") && cltest::readFile(".settings").find("LATEST") != std::string::npos);
  EXPECT_TRUE(device.flash().runs().empty());
}

// A file that cannot be loaded says why, on a line of its own after the
// load's own text; nothing reaches the device and no folder is made.
TEST_F(Update, AFileThatCannotBeLoadedSaysWhy) {
  const std::string random = dir / "random.bird";
  cltest::writeFile(random, std::string(5000, '\x5a'));
  const std::string damaged = dir / "damaged.bird";
  cltest::writeFile(damaged, std::string("bird\x01\x01") + std::string(200, '\x07'));
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir / "missing.bird", "no such file"},
      {dir.path(), "it is a directory"},
      {random, "not a BIRD file: it does not start with \"bird\""},
      {damaged, "its compressed data is damaged (decompression failed)"},
  };
  Device device(dir / "dev", kOldDevice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = updater({"-U", "-d", kSerialText, "-f", c.path}, device);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Failed to load bird file\nReason: " + c.reason +
                                 "\nUpdate of [40F5849A] failed "
                                 "while loading the BIRD file"));
  }
  EXPECT_FALSE(cltest::pathExists(deviceFolder()));
  EXPECT_TRUE(device.flash().runs().empty());
}

// Without the server the store's history chooses the build, and says so.
TEST_F(Update, AFallbackWithoutTheServerIsSaid) {
  std::filesystem::create_directories(deviceFolder());
  const BirdSpec b150 = build150();
  writeBird(deviceFolder() + "/150.bird", b150);
  cltest::writeFile(deviceFolder() + "/.settings", "LATEST_DOWNLOAD=150.bird\n");
  Device device(dir / "dev", {"--model", "14", "--firmware", "2.9.10", "--build", "100"});
  const auto r = updater({"-U", "-d", kSerialText}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Updating with the Latest Download\nThe update server could not be asked for the "
                               "latest build; build 150, the latest download in the store, is installed.\n"));
  expectFlashHolds(device.flash(), deviceFolder() + "/150.bird");
}

// A file for another model is refused and nothing reaches the device; with
// -OVERRIDE it goes in, and the history keeps the path as typed.
TEST_F(Update, ModelMismatchAndOverride) {
  BirdSpec other;
  other.model = 13;
  const std::string path = file("other.bird", other);
  Device device(dir / "dev", kOldDevice);
  auto r = updater({"-U", "-d", kSerialText, "-f", path}, device);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Connected device model and Bird file model do not match [CL-USBHub4] (0)\n"
                               "The BIRD file is for " +
                               std::string(aDefs_GetModelName(13)) +
                               "; -OVERRIDE installs it anyway (only with its makers' word that it fits).\n"
                               "Birdfile failed validation\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Transferring")));
  r = updater({"-U", "-d", kSerialText, "-f", path, "-OVERRIDE"}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Updating from Birdfile: " + path + "\n"));
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=" + path + "\n"));
  expectFlashHolds(device.flash(), path);
}

// Built for another serial number but personalised: accepted, and the device's
// serial number is in the flash (little-endian) where the record says.
TEST_F(Update, SerialRecordMakesAFileForAnotherDeviceFit) {
  BirdSpec spec;
  spec.serialField = "12345678";
  spec.serialRecord = true;
  const std::string path = file("personal.bird", spec);
  Device device(dir / "dev", kOldDevice);
  const auto r = updater({"-U", "-d", kSerialText, "-f", path}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const cltest::FlashDump flash = device.flash();
  EXPECT_EQ(flash.read(0x8100, 4), (std::vector<uint8_t>{0x9A, 0x84, 0xF5, 0x40}));
  expectFlashHolds(flash, path);
}

// A wrong sum, then a write answered with status 3, then success: three block
// lines, the retries numbered 1 and 2.
TEST_F(Update, AFirmwareBlockThatFailsTwiceIsSentAThirdTime) {
  const std::string path = file("fw.bird", BirdSpec());
  Device device(dir / "dev", with(kOldDevice, {"--upgrade-bad-sum", "1", "--upgrade-write-error", "1"}));
  const auto r = updater({"-U", "-d", kSerialText, "-f", path}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string line = "Transferring firmware block 1 of 1, 2504 bytes\n";
  EXPECT_THAT(r.out,
              HasSubstr(line + line + "  Retry 1\n" + line + "  Retry 2\nTransferred 1 blocks, 2504 total bytes\n"));
  EXPECT_THAT(r.err, HasSubstr("NETWORK: Unable to validate transfer"));
  EXPECT_THAT(r.err, HasSubstr("NETWORK: Failed to transfer firmware\n"));
  expectFlashHolds(device.flash(), path);
}

// A chunk answered short is sent again, at most 10 times: ten short answers
// still end in a complete update, eleven end the loader transfer and leave the
// device running its application.
TEST_F(Update, AChunkIsResentAtMostTenTimes) {
  const std::string path = file("fw.bird", BirdSpec());
  for (int shorts : {10, 11}) {
    SCOPED_TRACE(shorts);
    Device device(dir.path() + "/dev" + std::to_string(shorts),
                  with(kOldDevice, {"--upgrade-short-count", std::to_string(shorts)}));
    const auto r = updater({"-U", "-d", kSerialText, "-f", path, "-X", "0x401"}, device);
    EXPECT_EQ(cltest::countOf(r.err, "NETWORK: Invalid upgrade transfer response [25 != 26].\n"),
              size_t(std::min(shorts, 11)));
    if (shorts == 10) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      expectFlashHolds(device.flash(), path);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("Error loader transfer [" + std::to_string(aErrPacket) + ", aErrPacket].\n"));
      EXPECT_THAT(r.err, HasSubstr("Update of [40F5849A] failed while sending loader block 1 of 1: the device still "
                                   "runs its firmware and nothing was written; run the same command again.\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("Starting Load on Device")));
      EXPECT_TRUE(device.flash().runs().empty());
      EXPECT_FALSE(cltest::pathExists(device.stateFile()) &&
                   cltest::readFile(device.stateFile()).find("mode=loader") != std::string::npos);
    }
  }
}

TEST_F(Update, ALoaderStartAnsweredOnlyAfterTheReconnect) {
  const std::string path = file("fw.bird", BirdSpec());
  Device device(dir / "dev", with(kOldDevice, {"--upgrade-load-silent"}));
  const auto r = updater({"-U", "-d", kSerialText, "-f", path, "-X", "0x500"}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"));
  EXPECT_THAT(r.err, HasSubstr("NETWORK: Loader validated start (Reconnect)\n"));
  expectFlashHolds(device.flash(), path);
}

// A device that neither answers LOAD nor comes back: five reconnections, five
// tries of the default identity, the timeout taken for an answer, fifteen
// enumerations; then the firmware cannot go anywhere and nothing is recorded.
TEST_F(Update, ADeviceThatNeverComesBackAfterLoad) {
  const std::string path = file("fw.bird", BirdSpec());
  Device device(dir / "dev", with(kOldDevice, {"--upgrade-load-silent", "--upgrade-no-return"}));
  const auto r = updater({"-U", "-d", kSerialText, "-f", path, "-X", "0x10501"}, device);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("NETWORK: Attempting to reconnect. Attempt: 5 of 5\n"));
  EXPECT_THAT(r.err, HasSubstr("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 5 of 5\n"));
  EXPECT_THAT(r.err, HasSubstr("Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n"));
  EXPECT_EQ(cltest::countOf(r.err, "Failed enumeration after 3 tries, refreshing libusb context.\n"), 5u);
  EXPECT_THAT(r.err, HasSubstr("Failed _transfer_firmware(): "));
  EXPECT_THAT(r.err, HasSubstr("Update of [40F5849A] failed while reaching the device in its loader: the device may "
                               "wait in its loader"));
  EXPECT_FALSE(cltest::pathExists(deviceFolder()));
  EXPECT_TRUE(device.flash().runs().empty());
}

TEST_F(Update, BlockSizeZeroWritesNothing) {
  const std::string path = file("fw.bird", BirdSpec());
  Device device(dir / "dev", with(kOldDevice, {"--upgrade-block", "0"}));
  const auto r = updater({"-U", "-d", kSerialText, "-f", path, "-X", "1"}, device);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("NETWORK: Device block size is 0, firmware cannot be written\n"));
  EXPECT_THAT(r.err, HasSubstr("Failed _transfer_firmware(): " + std::to_string(aErrSize) + "\n"));
  EXPECT_THAT(settings(), Not(HasSubstr("LATEST_TRANSFER")));
  EXPECT_TRUE(device.flash().runs().empty());
}

// The link drops in the middle of the firmware: the update fails, nothing is
// recorded, the device stays in its loader; the same command again finishes it.
TEST_F(Update, InterruptedMidFirmwareThenRunAgain) {
  BirdSpec spec;
  spec.firmware = {{0x8000, 3000}, {0x10000, 3000}};
  const std::string path = file("fw.bird", spec);
  Device device(dir / "dev", with(kOldDevice, {"--upgrade-drop-at", "4"}));
  auto r = updater({"-U", "-d", kSerialText, "-f", path}, device);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Update of [40F5849A] failed while writing firmware block 2 of 2: the device waits in "
                               "its loader; run the same command again to finish it.\n"));
  EXPECT_FALSE(cltest::pathExists(deviceFolder()));
  EXPECT_THAT(cltest::readFile(device.stateFile()), HasSubstr("mode=loader\n"));
  // The drop unplugged the device; the command is run again once it is back.
  size_t unplugged = 0;
  const std::vector<std::string> lines = device.proc().lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("usb-unplug", 0) == 0) unplugged = i;
  ASSERT_GE(device.proc().waitForLine("usb-plug", 5000, unplugged), 0);
  r = updater({"-U", "-d", kSerialText, "-f", path}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] now runs firmware 2.12.4 (build 200)\n"));
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=" + path + "\n"));
  expectFlashHolds(device.flash(), path);
}

// -G -U: the latest build is downloaded into the store and installed.
TEST_F(Update, GetAndUpdate) {
  std::filesystem::create_directories(dir / "repo/40F5849A");
  writeBird(dir / "repo/40F5849A/200.bird", BirdSpec());
  startServer();
  Device device(dir / "dev", kOldDevice);
  const auto r = updater({"-G", "-U", "-d", kSerialText}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Updating firmware with build: 200\n"));
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] now runs firmware 2.12.4 (build 200)\n"));
  EXPECT_THAT(settings(), HasSubstr("LATEST_DOWNLOAD=200.bird\n"));
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=200.bird\n"));
  expectFlashHolds(device.flash(), deviceFolder() + "/200.bird");
}

TEST_F(Update, OverTcpIp) {
  if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
  const std::string path = file("fw.bird", BirdSpec());
  Device device(dir / "dev", kOldDevice, true);
  const auto r = updater({"-U", "-d", kSerialText, "-f", path}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] now runs firmware 2.12.4 (build 200)\n"));
  EXPECT_GE(device.proc().countLines("tcp down"), 2u) << "LOAD and REBOOT restarted the device";
  expectFlashHolds(device.flash(), path);
}

// A module on a router's network: found by the route search, updated through
// the router's link; the router's own flash stays empty.
TEST_F(Update, ThroughARouter) {
  BirdSpec spec;
  spec.serialField = "2181F0EE";
  const std::string path = file("fw.bird", spec);
  Device device(dir / "dev", {"--serial", "1A2B3C4D", "--network-device",
                              "serial=2181F0EE,module=8,model=14,version=2.10.4,build=150"});
  auto r = updater({"-U", "-d", "2181F0EE", "-r", "1A2B3C4D", "-f", path}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Device [2181F0EE] now runs firmware 2.12.4 (build 200)\n"));
  r = updater({"-U", "-d", "12345678", "-r", "1A2B3C4D", "-f", path}, device);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Module address required for indirect firmware update, could not find serial "
                               "number [0x12345678] on network\n"));
  expectFlashHolds(device.flash("2181F0EE"), path, 0x2181F0EE);
  EXPECT_TRUE(cltest::FlashDump(dir / "dev/state/1A2B3C4D/flash.bin").runs().empty());
}

}  // namespace

namespace {

using namespace updatetest;
using ::testing::HasSubstr;

// On a terminal the transfer draws its progress bar up to 100 %; the same
// command writing into a pipe draws none (the other tests).
TEST_F(UpdateE2E, ProgressBarOnATerminal) {
  if (!cltest::pathExists("/usr/bin/script")) GTEST_SKIP() << "script (bsdutils) is not installed";
  const std::string path = dir / "fw.bird";
  writeBird(path, BirdSpec());
  Device device(dir / "dev", {"--model", "14", "--firmware", "2.10.4"});
  // A terminal wide enough for the whole bar, whatever the one the tests run on.
  const std::string command = "stty cols 200; CORELATCH_USB_BUS=" + device.bus() + " " + cltest::binPath("Updater") +
                              " -U -d 40F5849A -f " + path + " -i " + store();
  cltest::RunOptions options;
  options.timeoutSeconds = 90;
  const auto r = cltest::runProgram("/usr/bin/script", {"-qfec", command, "/dev/null"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\r[" + std::string(69, '=') + "> ] (100% ) "));
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] now runs firmware 2.12.4 (build 200)"));
}

}  // namespace
