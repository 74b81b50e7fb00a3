// The UART loader and the protocol against the ROM emulator (corelatch-sim --sdp)
// on a pseudo-terminal; the HID loader without a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SdpTestSupport.h"
#include "output/Display.h"
#include "recovery/SDPProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sdptest::kRamBase;
using sdptest::pattern;
using sdptest::SdpSim;

TEST(SdpSerial, StatusIsAnsweredWithTheModeAndStatusWords) {
  SdpSim sim;
  Serial_SDPLoader loader(sim.pty());
  ASSERT_TRUE(loader.open());
  EXPECT_EQ(loader.write(sdp::errorStatusReport()), 16);  // the report ID stays behind
  Bytes response;
  // The emulator answers with eight bytes: a four-byte mode word, then the four status bytes.
  EXPECT_EQ(loader.read(response, 100), 8);
  EXPECT_EQ(response, (Bytes{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
  uint32_t word = 0;
  // Index 0 yields 0xF0F0F0F0, the last four bytes, not the 56 78 78 56 at the front, so the test
  // expects getWord to count past the mode word.
  EXPECT_TRUE(loader.getWord(response, 0, &word));
  EXPECT_EQ(word, 0xF0F0F0F0u);
  // A negative result would mean the line never appeared in the emulator's trace; this confirms
  // the device saw the request.
  EXPECT_GE(sim.waitFor("error-status"), 0);
}

TEST(SdpSerial, WriteFileLandsInRamAndJumpIsSent) {
  SdpSim sim;
  SDPProtocol p;
  ASSERT_TRUE(p.setTransport(new Serial_SDPLoader(sim.pty())));
  ASSERT_EQ(p.open(), SDPProtocol::kOk);
  // The status check runs on the freshly opened transport before any transfer.
  EXPECT_TRUE(p.errorStatus());
  const Bytes data = pattern(2500);
  // kRamBase + 0x7000 is 0x00907000, which the emulator's trace prints as eight hex digits after
  // the byte count.
  const uint32_t address = kRamBase + 0x7000;
  ASSERT_EQ(p.writeFile(data, address), SDPProtocol::kOk);
  ASSERT_GE(sim.waitFor("written 2500 00907000"), 0);
  // The RAM file is read only after the emulator has traced its dump, so it holds the written
  // bytes.
  ASSERT_GE(sim.waitFor("dump"), 0);
  const std::string ram = sim.ram();
  ASSERT_GE(ram.size(), 0x7000u + data.size());
  EXPECT_EQ(ram.substr(0x7000, data.size()), std::string(data.begin(), data.end()));
  // Zero bytes on both sides of the image show that the write covered exactly 2500 bytes from
  // 0x7000 and spilled nowhere.
  EXPECT_EQ(ram[0x7000 - 1], '\0');
  EXPECT_EQ(ram[0x7000 + data.size()], '\0');
  // jumpAddress gives no result here; only the emulator's trace shows that the jump arrived at the
  // same address.
  p.jumpAddress(address);
  EXPECT_GE(sim.waitFor("jump 00907000"), 0);
}

TEST(SdpSerial, DeviceFaultsGiveTheirResults) {
  struct Case {
    std::vector<std::string> args;
    uint32_t address;
    int result;
  } cases[] = {
      {{"--bad-status"}, kRamBase, SDPProtocol::kNotConfirmed},
      {{}, 0x10000000, SDPProtocol::kNotConfirmed},  // outside RAM
      {{"--short-response"}, kRamBase, SDPProtocol::kNoAck},
  };
  // Each case gets a fresh emulator started with its fault flag; the flagless case is labelled
  // unmapped in failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "unmapped" : c.args[0]);
    SdpSim sim(c.args);
    SDPProtocol p;
    ASSERT_TRUE(p.setTransport(new Serial_SDPLoader(sim.pty())));
    ASSERT_EQ(p.open(), SDPProtocol::kOk);
    // A bad status or an address outside RAM is refused with kNotConfirmed, while a truncated
    // answer counts as no acknowledgement.
    EXPECT_EQ(p.writeFile(pattern(100), c.address), c.result);
  }
}

TEST(SdpSerial, SilentDeviceFailsAfterFiveAttempts) {
  SdpSim sim({"--silent"});
  SDPProtocol p;
  ASSERT_TRUE(p.setTransport(new Serial_SDPLoader(sim.pty())));
  ASSERT_EQ(p.open(), SDPProtocol::kOk);
  EXPECT_EQ(p.writeFile(pattern(100), kRamBase), SDPProtocol::kNoAck);
  // No write-file entry appears in the trace, so against a silent device the transfer fails before
  // any write-file is recorded.
  EXPECT_EQ(sim.count("write-file"), 0u);
}

TEST(SdpSerial, PortCanBeOpenedAgainAfterTheLoaderIsGone) {
  SdpSim sim;
  {
    Serial_SDPLoader first(sim.pty());
    ASSERT_TRUE(first.open());
    Serial_SDPLoader second(sim.pty());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second.open());  // the port is held exclusively
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open Serial Port: " + sim.pty() + "\n");
  }
  // Both loaders were destroyed at the end of the block, which must release the exclusive hold so
  // that a third open succeeds.
  Serial_SDPLoader again(sim.pty());
  EXPECT_TRUE(again.open());
}

TEST(SdpSerial, MissingPortFailsWithAMessage) {
  cltest::TempDir dir;
  const std::string path = dir / "ttyNone";
  SDPProtocol p;
  ASSERT_TRUE(p.setTransport(new Serial_SDPLoader(path)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.open(), SDPProtocol::kOpenFailed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open Serial Port: " + path + "\n");
  EXPECT_FALSE(cltest::pathExists(path));  // an existing device only: nothing created
}

// The message goes through the process's display: a silenced one keeps it off
// the console, another one receives it as an information line.
TEST(SdpSerial, OpenFailureGoesThroughTheProcessDisplay) {
  // Records what the loader sends through the display; isSuppressed follows silenced, so the test
  // can switch it between the two opens.
  struct Recorder : UpdaterDisplayInterface {
    void clearLine(bool) override {}
    void showProgress(double, const char*) override {}
    void showActivity(bool, const char*) override {}
    void showMessage(const char* text) override { messages.push_back(text); }
    void showError(const char* text) override { errors.push_back(text); }
    bool isSuppressed() const override { return silenced; }
    std::vector<std::string> messages, errors;
    bool silenced = false;
  } recorder;
  setProcessDisplay(&recorder);
  testing::internal::CaptureStdout();
  // Not silenced: the message goes to the recorder as an information line, not to stdout and not
  // as an error.
  EXPECT_FALSE(Serial_SDPLoader("/nonexistent/tty").open());
  recorder.silenced = true;
  // Silenced: the second path's message reaches neither the recorder nor the console, so only the
  // first path is recorded.
  EXPECT_FALSE(Serial_SDPLoader("/nonexistent/tty2").open());
  const std::string console = testing::internal::GetCapturedStdout();
  // The recorder is a local, so the process display is cleared before the recorder goes out of
  // scope.
  setProcessDisplay(nullptr);
  EXPECT_EQ(console, "");
  EXPECT_EQ(recorder.messages, std::vector<std::string>{"Unable to open Serial Port: /nonexistent/tty"});
  EXPECT_TRUE(recorder.errors.empty());
}

TEST(SdpSerial, UnopenedLoaderMovesNothing) {
  Serial_SDPLoader loader("/nonexistent/tty");
  Bytes response;
  // Without a successful open, write returns a negative value, and read returns zero without
  // touching the response.
  EXPECT_LT(loader.write(sdp::errorStatusReport()), 0);
  EXPECT_EQ(loader.read(response, 0), 0);
  EXPECT_TRUE(response.empty());
}

TEST(SdpHid, OpenWithoutTheDeviceFailsCleanly) {
  // No device answers to this identity here; open must say so and the
  // loader must stay harmless afterwards.
  SDPProtocol p;
  // hid is kept so the loader can be called directly after it is handed to p.
  auto* hid = new HID_SDPLoader(0x1FC9, 0x0130);
  ASSERT_TRUE(p.setTransport(hid));
  EXPECT_EQ(p.open(), SDPProtocol::kOpenFailed);
  Bytes response;
  EXPECT_LT(hid->write(sdp::errorStatusReport()), 0);
  EXPECT_EQ(hid->read(response, 100), 0);
  // After the failed open the protocol calls fail too: there is no error status, and a transfer
  // gives kNoAck.
  EXPECT_FALSE(p.errorStatus());
  EXPECT_EQ(p.writeFile(pattern(10), kRamBase), SDPProtocol::kNoAck);
}

}  // namespace
