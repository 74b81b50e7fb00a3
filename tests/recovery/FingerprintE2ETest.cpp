// -N of the real Updater against the boot-ROM emulators: an NXP part answers
// the ISP dialogue on its pseudo-terminal; anything else is taken for an i.MX
// part, whose liveloader (the default recovery image under DEADDEAD, from the
// reference update server) goes over the serial port or, with -s USB, over HID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SdpTestSupport.h"
#include "../server/ReferenceServer.h"
#include "IspTestSupport.h"
#include "RecoveryNetwork.h"
#include "TestSupport.h"
#include "firmware/BirdWriter.h"

namespace {

namespace fs = std::filesystem;
using isptest::IspSim;
using sdptest::SdpSim;
using ::testing::HasSubstr;
using ::testing::Not;

class Fingerprint : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_OWN_NETWORK(); }
  Fingerprint() {
    // The default recovery image: two loader blocks in the i.MX RAM and the
    // start address.
    fs::create_directories(dir / "repo/DEADDEAD");
    BirdWriter()
        .addDescriptor("liveloader", "1.0.0", "DEADDEAD", "M")
        .addLoader(0x00900000, sdptest::bootable(2500, 0x400, 0x00900000))
        .addLoader(0x00910000, sdptest::pattern(300))
        .addStartAddress(0x00900400)
        .writeFile(dir / "repo/DEADDEAD/77.bird");
    server = std::make_unique<cltest::ReferenceServer>(std::vector<std::string>{"--repo", dir / "repo", "--http", "0"},
                                                       dir / "server.log");
  }

  cltest::RunResult updater(std::vector<std::string> args, const std::string& usbBus = "") {
    args.insert(args.end(), {"-i", dir / "home", "-u", server->url()});
    cltest::RunOptions options;
    if (!usbBus.empty()) options.setEnv["CORELATCH_USB_BUS"] = usbBus;
    options.setEnv["HOME"] = dir / "home";
    options.setEnv["no_proxy"] = "*";
    options.unsetEnv = {"HOMEDRIVE", "HOMEPATH", "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    return cltest::runProgram(cltest::binPath("Updater"), args, options);
  }

  cltest::TempDir dir;
  std::unique_ptr<cltest::ReferenceServer> server;
};

// -N twice in a row without a reset: the first run leaves the part
// synchronised, in command mode, and the second takes it over as it is. A part
// that an earlier host left synchronised with echo on or off is taken over on
// the first run already. The handshake is made only where the part needs it.
TEST_F(Fingerprint, NxpPartAnswersItsSerialNumberWordsRunAfterRun) {
  struct Case {
    const char* what;
    std::vector<std::string> start;
    size_t handshakes;
  } cases[] = {
      {"fresh from its reset", {}, 1},
      {"synchronised earlier, echo on", {"--synced", "1"}, 0},
      {"synchronised earlier, echo off", {"--synced", "0"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--uid", "11,2233,445566,778899AA"};
    args.insert(args.end(), c.start.begin(), c.start.end());
    IspSim sim(args);
    for (int run = 1; run <= 2; ++run) {
      const cltest::RunResult r = updater({"-N", "-s", sim.pty(), "-X", "0x00010000"});
      EXPECT_EQ(r.status, 0) << c.what << " run " << run << r.err;
      EXPECT_THAT(r.out, HasSubstr("[ 00000011 00002233 00445566 778899AA ]")) << c.what << " run " << run;
      const bool takenOver = run == 2 || c.handshakes == 0;
      EXPECT_EQ(r.err.find("The chip was synchronised already: using it as it is\n") != std::string::npos, takenOver)
          << c.what << " run " << run << r.err;
    }
    ASSERT_TRUE(sim.waitForCount("rx N", 2)) << c.what;
    EXPECT_EQ(sim.count("synced "), c.handshakes) << c.what;
  }
}

// A refused serial-number command is no fingerprint: the i.MX path follows,
// downloads the default image with the display silenced, fails to load it into
// a chip that does not speak the serial download protocol, and -N fails.
TEST_F(Fingerprint, PartThatGivesNoWordsFallsBackToTheImxPathAndFails) {
  IspSim sim({"--refuse-serial", "19"});
  const cltest::RunResult r = updater({"-N", "-s", sim.pty(), "-X", "0x00010001"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("\n\tGet Info from Device:\n\tERROR ==> Got no response from chip\n"));
  EXPECT_THAT(r.err, HasSubstr("Existing loader device not found. Downloading.\n"));
  EXPECT_THAT(r.err, HasSubstr("Transfer Loader via Serial Interface (iMX):\n"));
  EXPECT_THAT(r.err, HasSubstr("Error loading liveloader.\n"));
  EXPECT_THAT(r.err, HasSubstr("Got no response from chip\n"));
  // The part is in its boot loader: no reset would help.
  EXPECT_THAT(r.err, Not(HasSubstr("answered neither boot loader")));
  // Silenced: none of the download's own lines.
  EXPECT_THAT(r.out, Not(HasSubstr("Retrieving build")));
  EXPECT_TRUE(fs::exists(dir / "home/updater/DEADDEAD/77.bird"));
}

TEST_F(Fingerprint, NothingAnsweringFailsAfterTheNxpTraces) {
  IspSim sim({"--silent"});
  const cltest::RunResult r = updater({"-N", "-s", sim.pty(), "-X", "0x00010000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("\n\tSync to Device:\n"));
  EXPECT_THAT(r.err, HasSubstr("==> Could not communicate with device over serial port\n"));
  EXPECT_THAT(r.err, HasSubstr("Error loading liveloader.\n"));
  EXPECT_THAT(r.err, HasSubstr("The chip on " + sim.pty() +
                               " answered neither boot loader: reset it into its boot loader (hold ISP low and "
                               "reset) and run the command again.\nGot no response from chip\n"));
}

TEST_F(Fingerprint, BirdFileWithoutASerialNumberIsRefused) {
  IspSim sim({"--silent"});
  const cltest::RunResult r = updater({"-N", "-s", sim.pty(), "-f", dir / "repo/DEADDEAD/77.bird"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Add serial number or remove the bird filename to use a default recovery image.\n"));
  EXPECT_THAT(r.err, HasSubstr("Got no response from chip\n"));
}

// With -s USB the liveloader goes over the boot ROM's HID side: every loader
// block lands in RAM and the ROM jumps to the start address; the liveloader
// appears on the USB bus as DEADDEAD and answers its four identifiers, printed
// in the fingerprint's order; then it is told to reset.
TEST_F(Fingerprint, UsbSendsTheLiveloaderOverHidAndReadsItsIdentifiers) {
  const std::string bus = dir / "usb.sock";
  SdpSim sim(SdpSim::Hid{}, {"--usb-bus", bus, "--fingerprint", "1,22,333,4444"});
  const cltest::RunResult r = updater({"-N", "-s", "USB", "-X", "0x00010000"}, bus);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("[ 00000001 00000022 00000333 00004444 ]"));
  ASSERT_GE(sim.waitFor("jump 00900400"), 0) << r.err;
  EXPECT_EQ(sim.count("written 2500 00900000"), 1u);
  EXPECT_EQ(sim.count("written 300 00910000"), 1u);
  EXPECT_GE(sim.count("hid-open 1FC9:0130"), 1u);
  EXPECT_GE(sim.waitFor("usb-open DEADDEAD"), 0);
  const std::string ram = sim.ram();
  const std::vector<uint8_t> first = sdptest::bootable(2500, 0x400, 0x00900000);
  EXPECT_EQ(ram.substr(0, 2500), std::string(first.begin(), first.end()));
  EXPECT_THAT(r.err, Not(HasSubstr("Error loading liveloader.")));
}

// Over the serial port the same: the identifiers come from the liveloader on
// USB, under the default loader serial number.
TEST_F(Fingerprint, SerialPortLiveloaderGivesTheFingerprint) {
  const std::string bus = dir / "usb.sock";
  SdpSim sim({"--usb-bus", bus, "--fingerprint", "A,B,C,D"});
  const cltest::RunResult r = updater({"-N", "-s", sim.pty(), "-X", "0x00010000"}, bus);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("[ 0000000A 0000000B 0000000C 0000000D ]"));
  EXPECT_EQ(sim.count("hid-open"), 0u);
}

}  // namespace
