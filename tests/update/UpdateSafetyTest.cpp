// -U where a device misbehaves or the bus holds a stranger: the update must
// never write into the wrong device, never start half a loader, and end with one
// true verdict. Each case runs the real Updater against the simulator, then
// reads the flash of every device on the bus and the store.
#include <signal.h>

#include "UpdateE2E.h"

namespace {

using namespace updatetest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kStranger = "DEADDEAD";

struct SafetyCase {
  const char* name;
  std::vector<std::string> device;  // corelatch-sim switches besides the bus and the state
  BirdSpec file;
  std::vector<std::string> extra;  // more Updater arguments
  std::string timing;              // CORELATCH_UPDATE_TIMING items
  int status;
  std::vector<std::string> err;  // lines (or parts) standard error must hold
  std::vector<std::string> out;
  bool targetWritten;       // the target's flash holds the file's firmware (else it is empty)
  bool recorded;            // the store's history names the transfer
  std::string neverTraced;  // a simulator trace that must not appear
};

BirdSpec spec(const std::string& version = "2.12.4", const std::string& imageVersion = "", int loaderBlocks = 1) {
  BirdSpec s;
  s.version = version;
  s.imageVersion = imageVersion;
  s.loaderBlocks = loaderBlocks;
  return s;
}

const std::vector<std::string> kTarget{"--model", "14", "--firmware", "2.10.4", "--build", "150"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const SafetyCase kCases[] = {
    // The target goes silent after LOAD and never comes back, while a stranger
    // with the default identity sits on the bus: it must not be taken for it.
    {"StrangerWithTheDefaultIdentity",
     plus(kTarget, {"--upgrade-load-silent", "--upgrade-no-return", "--usb-device", "DEADDEAD,model=14"}),
     spec(),
     {"-X", "0x100"},
     "loader-attempts=3",
     1,
     {"NETWORK: A device with the default identity was on the bus before the loader started; it is not taken for "
      "[40F5849A]\n",
      "Update of [40F5849A] failed while reaching the device in its loader: the device may wait in its loader; once "
      "it is back, run the same command again to finish it, or recover it with -U -t RECOVER.\n"},
     {},
     false,
     false,
     "upgrade write"},
    // The same loader that comes up with the default identity, when nothing
    // else has it, is the target: the update goes through it.
    {"ALoaderWithTheDefaultIdentityAloneOnTheBus",
     plus(kTarget, {"--upgrade-anonymous-loader"}),
     spec(),
     {},
     "",
     0,
     {},
     {"Device [40F5849A] now runs firmware 2.12.4 (build 200)\n"},
     true,
     true,
     ""},
    // Two loader blocks, the first refused (eleven short answers): LOAD is not
    // sent, the device keeps running its application.
    {"APartialLoaderIsNotStarted",
     plus(kTarget, {"--upgrade-short-count", "11"}),
     spec("2.12.4", "", 2),
     {"-m", "0"},
     "",
     1,
     {"Update of [40F5849A] failed while sending loader block 1 of 2: the device still runs its firmware and nothing "
      "was written; run the same command again.\n"},
     {"Transferred 0 blocks, 0 total bytes\n"},
     false,
     false,
     "upgrade load"},
    // Versions count as numbers: the descriptor's text may carry leading
    // zeros or a suffix.
    {"VersionWithALeadingZero",
     kTarget,
     spec("2.12.04", "2.12.4"),
     {},
     "",
     0,
     {},
     {"Device [40F5849A] now runs firmware 2.12.4 (build 200)\n"},
     true,
     true,
     ""},
    {"VersionWithASuffix",
     kTarget,
     spec("2.12.4-rc1", "2.12.4"),
     {},
     "",
     0,
     {},
     {"Device [40F5849A] now runs firmware 2.12.4 (build 200)\n"},
     true,
     true,
     ""},
    {"ReallyAnotherVersion",
     kTarget,
     spec("2.13.0", "2.12.4"),
     {},
     "",
     1,
     {"Update of [40F5849A] failed while confirming the new firmware: the device runs firmware 2.12.4, not 2.13.0 of "
      "the BIRD file; check the file with -C before installing it again.\n"},
     {"Device [40F5849A] now runs firmware 2.12.4 (build 200)\n"},
     true,
     false,
     ""},
    // The firmware is written and rebooted into, but the device never comes back.
    {"NoReturnAfterTheReboot",
     plus(kTarget, {"--upgrade-reboot-no-return"}),
     spec(),
     {},
     "confirm=2000",
     1,
     {"Update of [40F5849A] failed while confirming the new firmware: the device did not answer within 2 s of the "
      "reboot; it may wait in its loader: run the same command again once it is listed by -D, or recover it with -U "
      "-t RECOVER.\n"},
     {},
     true,
     false,
     ""},
    // REBOOT is taken but the link stays: the wait for the drop has a bound.
    {"TheLinkStaysUpAfterTheReboot",
     plus(kTarget, {"--upgrade-reboot-stays"}),
     spec(),
     {},
     "reboot-drop=1000",
     1,
     {"NETWORK: The link did not drop within 1000 ms of the reboot\n",
      "Update of [40F5849A] failed while rebooting into the new firmware: the device kept its link instead of "
      "restarting; power it off and on, then run the same command again to check it.\n"},
     {},
     true,
     false,
     ""},
    // The device's own word on who it is must match the serial number asked
    // for, with -OVERRIDE too: nothing is written into a device that says it
    // is another.
    {"ADeviceThatSaysItIsAnother",
     plus(kTarget, {"--system-serial", "12345678"}),
     spec(),
     {},
     "",
     1,
     {"Birdfile failed validation\nUpdate of [40F5849A] failed while checking the BIRD file against the device: "
      "nothing was written to the device.\n"},
     {},
     false,
     false,
     "upgrade init"},
    {"ADeviceThatSaysItIsAnotherWithOverride",
     plus(kTarget, {"--system-serial", "12345678"}),
     spec(),
     {"-OVERRIDE"},
     "",
     1,
     {"Update of [40F5849A] failed while checking the BIRD file against the device"},
     {},
     false,
     false,
     "upgrade init"},
};

class UpdateSafety : public UpdateE2E, public ::testing::WithParamInterface<SafetyCase> {};

TEST_P(UpdateSafety, WritesOnlyTheTargetAndSaysTheTruth) {
  const SafetyCase& c = GetParam();
  const std::string path = dir / "fw.bird";
  writeBird(path, c.file);
  Device device(dir / "dev", c.device);
  const auto r = updater(plus({"-U", "-d", kSerialText, "-f", path}, c.extra), device, c.timing);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (const std::string& line : c.err) EXPECT_THAT(r.err, HasSubstr(line));
  for (const std::string& line : c.out) EXPECT_THAT(r.out, HasSubstr(line));
  if (c.status != 0) {
    // The verdict is the last line.
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("Update of [40F5849A] failed ", 0), 0u) << r.err;
  }
  if (!c.neverTraced.empty()) {
    EXPECT_EQ(device.proc().countLines(c.neverTraced), 0u) << c.neverTraced;
  }
  if (c.recorded) {
    EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=" + path + "\n"));
  } else {
    EXPECT_FALSE(cltest::pathExists(deviceFolder())) << "nothing to record, so no device folder";
  }
  const bool stranger = std::find(c.device.begin(), c.device.end(), "DEADDEAD,model=14") != c.device.end();
  const cltest::FlashDump target = device.flash();
  if (c.targetWritten) {
    expectFlashHolds(target, path);
  } else {
    EXPECT_TRUE(target.runs().empty());
  }
  if (stranger) {
    EXPECT_TRUE(cltest::FlashDump(dir.path() + "/dev/state/" + kStranger + "/flash.bin").runs().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateSafety, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SafetyCase>& info) { return info.param.name; });

// Killed right after REBOOT, the device runs the new build while the history
// still names the old one. Run again from the store, the update finds the
// device on the build it would install: it records it and writes nothing; a
// third run says there is nothing to do, and -OVERRIDE installs it anyway.
TEST_F(UpdateE2E, KilledAfterTheRebootThenRunAgain) {
  std::filesystem::create_directories(deviceFolder());
  writeBird(deviceFolder() + "/200.bird", BirdSpec());
  cltest::writeFile(deviceFolder() + "/.settings", "LATEST_TRANSFER=150.bird\n");
  // The restart is slow enough for the kill to land before the device is back.
  Device device(dir / "dev", {"--model", "14", "--firmware", "2.10.4", "--build", "150", "--restart-ms", "1500"});
  auto first = startUpdater({"-U", "-d", kSerialText, "-b", "200"}, device, "loader-attempts=100");
  const int rebooted = device.proc().waitForLine("upgrade reboot", 60000);
  ASSERT_GE(rebooted, 0);
  kill(first->pid(), SIGKILL);
  EXPECT_EQ(exitStatus(*first), 128 + SIGKILL);
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=150.bird\n"));
  const size_t inits = device.proc().countLines("upgrade init");
  ASSERT_GE(device.proc().waitForLine("usb-plug", 60000, size_t(rebooted)), 0);
  auto r = updater({"-U", "-d", kSerialText, "-b", "200"}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] already runs firmware 2.12.4 (build 200); recorded it in the "
                               "device's history.\n"));
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=200.bird\n"));
  r = updater({"-U", "-d", kSerialText, "-b", "200"}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Device [40F5849A] already runs firmware 2.12.4 (build 200); nothing to install "
                               "(-OVERRIDE installs it again).\n"));
  EXPECT_EQ(device.proc().countLines("upgrade init"), inits) << "nothing was transferred again";
  r = updater({"-U", "-d", kSerialText, "-b", "200", "-OVERRIDE"}, device, "loader-attempts=100");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(device.proc().countLines("upgrade write"), 1u);
  expectFlashHolds(device.flash(), deviceFolder() + "/200.bird");
}

// Ctrl-C while the firmware goes across: the first one says what state the
// device is in and lets the block in flight finish, then the update stops
// with the device in its loader; the same command again finishes it. Two
// Ctrl-C stop the program at once.
class UpdateInterrupted : public UpdateE2E {
 protected:
  // Updater installing the file, sent one Ctrl-C while its first firmware
  // block goes across (in chunks, so that the block is long in flight).
  std::unique_ptr<cltest::ChildProcess> interruptedInFirstBlock(const Device& device, const std::string& file) {
    auto updater = startUpdater({"-U", "-d", kSerialText, "-m", "0", "-f", file}, device);
    if (updater->waitForLine("Transferring firmware block 1 of 2", 60000) < 0) return nullptr;
    kill(updater->pid(), SIGINT);
    return updater;
  }
  std::string path() {
    BirdSpec s;
    // Blocks large enough to be in flight when the signal comes.
    s.firmware = {{0x8000, 40000}, {0x20000, 40000}};
    const std::string p = dir / "fw.bird";
    writeBird(p, s);
    return p;
  }
};

TEST_F(UpdateInterrupted, TheFirstCtrlCStopsAfterTheBlockInFlight) {
  const std::string file = path();
  Device device(dir / "dev", {"--model", "14", "--firmware", "2.10.4"});
  auto updater = interruptedInFirstBlock(device, file);
  ASSERT_TRUE(updater);
  const int verdict = updater->waitForLine("Update of [40F5849A] stopped", 60000);
  ASSERT_GE(verdict, 0);
  EXPECT_EQ(updater->lines()[size_t(verdict)],
            "Update of [40F5849A] stopped after firmware block 1 of 2: the device waits in its loader; run the same "
            "command again to finish it.");
  EXPECT_EQ(updater->countLines("Interrupted: the device waits in its loader; the update stops after this firmware "
                                "block, and the same command run again finishes it (Ctrl-C again stops now)."),
            1u);
  EXPECT_EQ(exitStatus(*updater), 1);
  EXPECT_EQ(device.proc().countLines("upgrade prepare 00020000"), 0u) << "the second block was not begun";
  EXPECT_EQ(device.proc().countLines("upgrade write "), 40u) << "the first block was written whole";
  EXPECT_FALSE(cltest::pathExists(deviceFolder()));
  // The first block is whole in the flash; the device waits in its loader.
  EXPECT_THAT(cltest::readFile(device.stateFile()), HasSubstr("mode=loader\n"));
  const auto r = this->updater({"-U", "-d", kSerialText, "-f", file}, device);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectFlashHolds(device.flash(), file);
}

TEST_F(UpdateInterrupted, TheSecondCtrlCStopsAtOnce) {
  Device device(dir / "dev", {"--model", "14", "--firmware", "2.10.4"});
  auto updater = interruptedInFirstBlock(device, path());
  ASSERT_TRUE(updater);
  ASSERT_GE(updater->waitForLine("Interrupted:", 60000), 0);
  kill(updater->pid(), SIGINT);
  EXPECT_EQ(exitStatus(*updater), 128 + SIGINT);
  EXPECT_EQ(updater->countLines("Update of [40F5849A]"), 0u);
  EXPECT_EQ(device.proc().countLines("upgrade prepare 00020000"), 0u);
}

}  // namespace
