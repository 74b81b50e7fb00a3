// The HID loader and the protocol against the ROM emulator's HID side
// (corelatch-sim --sdp --hid-bus), reached through CORELATCH_HID_BUS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SdpTestSupport.h"
#include "recovery/SDPHid.h"
#include "recovery/SDPProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sdptest::kRamBase;
using sdptest::pattern;
using sdptest::SdpSim;
// The IDs the loader asks for; the simulator logs them as 1FC9:0130 and refuses them when started
// with another --hid-id.
constexpr uint16_t kVendor = 0x1FC9;
constexpr uint16_t kProduct = 0x0130;

TEST(SdpHid, EnvironmentChoosesTheSimulatedDevice) {
  {
    SdpSim sim(SdpSim::Hid{});
    // The backend follows the simulator's lifetime: simulated while it runs, hidapi once the inner
    // scope has destroyed it.
    EXPECT_STREQ(sdp::hidOps()->name, "simulated HID");
  }
  EXPECT_STREQ(sdp::hidOps()->name, "hidapi");
}

// The answer is report 3 (mode word) cut to 5 bytes and report 4 (status word
// and padding): 70 bytes, the status at bytes 6 to 9.
TEST(SdpHid, StatusIsAnsweredWithReportsThreeAndFour) {
  SdpSim sim(SdpSim::Hid{});
  HID_SDPLoader loader(kVendor, kProduct);
  ASSERT_TRUE(loader.open());
  // 17 is the size of every command report, ID byte included.
  EXPECT_EQ(loader.write(sdp::errorStatusReport()), 17);
  Bytes response;
  // 70 bytes: five from report 3 plus the 65 of report 4.
  ASSERT_EQ(loader.read(response, 100), 70);
  Bytes expected(70, 0);
  const uint8_t head[] = {3, 0x56, 0x78, 0x78, 0x56, 4, 0xF0, 0xF0, 0xF0, 0xF0};
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(response, expected);
  uint32_t word = 0;
  // Word index 0 is read from bytes 6 to 9, least significant first.
  EXPECT_TRUE(loader.getWord(response, 0, &word));
  EXPECT_EQ(word, 0xF0F0F0F0u);
  EXPECT_GE(sim.waitFor("hid-open 1FC9:0130"), 0);
  EXPECT_GE(sim.waitFor("hid-out 1 17"), 0);
  EXPECT_GE(sim.waitFor("error-status"), 0);
}

TEST(SdpHid, WriteFileGoesInDataReportsAndLandsInRam) {
  SdpSim sim(SdpSim::Hid{});
  SDPProtocol p;
  ASSERT_TRUE(p.setTransport(new HID_SDPLoader(kVendor, kProduct)));
  ASSERT_EQ(p.open(), SDPProtocol::kOk);
  const Bytes data = pattern(2500);
  const uint32_t address = kRamBase + 0x4000;
  ASSERT_EQ(p.writeFile(data, address), SDPProtocol::kOk);
  ASSERT_GE(sim.waitFor("written 2500 00904000"), 0);
  // 2500 bytes go as 1024, 1024 and 452, each report one ID byte longer.
  EXPECT_EQ(sim.count("hid-out 2 1025"), 2u);
  EXPECT_EQ(sim.count("hid-out 2 453"), 1u);
  ASSERT_GE(sim.waitFor("dump"), 0);
  const std::string ram = sim.ram();
  ASSERT_GE(ram.size(), 0x4000u + data.size());
  EXPECT_EQ(ram.substr(0x4000, data.size()), std::string(data.begin(), data.end()));
  // The byte after the data is still zero, so nothing was written past its end.
  EXPECT_EQ(ram[0x4000 + data.size()], '\0');
  p.jumpAddress(address);
  EXPECT_GE(sim.waitFor("jump 00904000"), 0);
}

TEST(SdpHid, DeviceFaultsGiveTheirResults) {
  struct Case {
    std::vector<std::string> args;
    uint32_t address;
    int result;
    size_t fileWrites;
  } cases[] = {
      {{"--bad-status"}, kRamBase, SDPProtocol::kNotConfirmed, 1},
      {{}, 0x10000000, SDPProtocol::kNotConfirmed, 1},           // outside RAM
      {{"--short-response"}, kRamBase, SDPProtocol::kNoAck, 0},  // report 3 alone is 5 bytes
      {{"--silent"}, kRamBase, SDPProtocol::kNoAck, 0},
  };
  for (const Case& c : cases) {
    // The case with no arguments fails only because its address lies outside RAM.
    SCOPED_TRACE(c.args.empty() ? "unmapped" : c.args[0]);
    SdpSim sim(SdpSim::Hid{}, c.args);
    SDPProtocol p;
    ASSERT_TRUE(p.setTransport(new HID_SDPLoader(kVendor, kProduct)));
    ASSERT_EQ(p.open(), SDPProtocol::kOk);
    EXPECT_EQ(p.writeFile(pattern(100), c.address), c.result);
    sim.stop();
    // Status asked once before the file, or five times in vain.
    EXPECT_EQ(sim.count("write-file"), c.fileWrites);
    // The write-file command is also a 17-byte report 1, so a sent file counts two; a failed
    // acknowledgement counts five status reports.
    EXPECT_EQ(sim.count("hid-out 1 17"), c.fileWrites ? 2u : 5u);
  }
}

TEST(SdpHid, OpenFailsForOtherIdsAndWithoutTheDevice) {
  {
    SdpSim sim(SdpSim::Hid{}, {"--hid-id", "1234:5678"});
    HID_SDPLoader loader(kVendor, kProduct);
    EXPECT_FALSE(loader.open());
    EXPECT_GE(sim.waitFor("hid-open 1FC9:0130 refused"), 0);
    Bytes response;
    // After a refused open, writes fail with a negative result and reads return nothing.
    EXPECT_LT(loader.write(sdp::errorStatusReport()), 0);
    EXPECT_EQ(loader.read(response, 10), 0);
  }
  cltest::TempDir dir;
  const std::string nobody = dir / "hid.sock";
  // The bus points at a socket in a fresh directory with no simulator behind it; the variable is
  // unset afterwards so it does not reach later tests.
  setenv("CORELATCH_HID_BUS", nobody.c_str(), 1);
  SDPProtocol p;
  ASSERT_TRUE(p.setTransport(new HID_SDPLoader(kVendor, kProduct)));
  EXPECT_EQ(p.open(), SDPProtocol::kOpenFailed);
  unsetenv("CORELATCH_HID_BUS");
}

// The device going away mid-session shows as failed writes and empty reads.
TEST(SdpHid, DeviceThatGoesAwayFailsWritesAndReads) {
  auto sim = std::make_unique<SdpSim>(SdpSim::Hid{});
  HID_SDPLoader loader(kVendor, kProduct);
  ASSERT_TRUE(loader.open());
  // Destroying the simulator while the loader is open stands for the device disappearing.
  sim.reset();
  Bytes response;
  EXPECT_EQ(loader.read(response, 100), 0);
  EXPECT_LT(loader.write(sdp::errorStatusReport()), 0);
}

}  // namespace
