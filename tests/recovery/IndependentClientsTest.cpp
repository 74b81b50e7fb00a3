// The boot-ROM emulators against clients written elsewhere (Debian's lpc21isp
// and imx_uart), as a real part would meet them: what the client reports must
// agree with what the emulator's memory holds. The tests skip only when the
// client is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "IspTestSupport.h"
#include "SdpTestSupport.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kLpc21isp = "/usr/bin/lpc21isp";
constexpr const char* kImxUart = "/usr/bin/imx_uart";

#define SKIP_WITHOUT(client) \
  if (access(client, X_OK) != 0) GTEST_SKIP() << client << " is not installed (scripts/install-deps.sh)"

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

cltest::RunResult run(const char* client, const std::vector<std::string>& args, const std::string& workDir = "") {
  cltest::RunOptions options;
  options.timeoutSeconds = 60;
  options.workDir = workDir;
  return cltest::runProgram(client, args, options);
}

// ---- NXP ISP

// A Cortex-M image whose first eight vector words sum to 0, as the part wants
// of a valid image (the client would otherwise patch word 7 in flash).
std::vector<uint8_t> nxpImage(size_t n, uint32_t seed) {
  std::vector<uint8_t> image = isptest::pattern(n, seed);
  uint32_t sum = 0;
  for (size_t w = 0; w < 7; ++w)
    sum += static_cast<uint32_t>(image[4 * w]) | static_cast<uint32_t>(image[4 * w + 1]) << 8 |
           static_cast<uint32_t>(image[4 * w + 2]) << 16 | static_cast<uint32_t>(image[4 * w + 3]) << 24;
  const uint32_t check = 0u - sum;
  for (size_t k = 0; k < 4; ++k) image[28 + k] = static_cast<uint8_t>(check >> (8 * k));
  return image;
}

TEST(Lpc21isp, DetectsThePart) {
  SKIP_WITHOUT(kLpc21isp);
  isptest::IspSim sim({"--pace"});
  const cltest::RunResult r = run(kLpc21isp, {"-detectonly", sim.pty(), "115200", "14746"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("LPC1769"));
  EXPECT_THAT(r.out, HasSubstr("0x26113F37"));
  EXPECT_GE(sim.waitFor("synced 14746"), 0);
}

// Writes and verifies (compare of flash and RAM after every copy) at two
// rates on the paced line; the flash holds the image, sector 1 on stays as
// it was.
TEST(Lpc21isp, WritesAndVerifiesAtTwoRates) {
  SKIP_WITHOUT(kLpc21isp);
  struct Case {
    const char* baud;
    size_t size;
  } cases[] = {{"115200", 6000}, {"9600", 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.baud) + " baud");
    cltest::TempDir dir;
    const std::vector<uint8_t> image = nxpImage(c.size, 11);
    writeBytes(dir / "image.bin", image);
    isptest::IspSim sim({"--pace"});
    const cltest::RunResult r =
        run(kLpc21isp, {"-bin", "-verify", "-donotstart", dir / "image.bin", sim.pty(), c.baud, "14746"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Download Finished and Verified correct"));
    ASSERT_TRUE(sim.waitForCount("compared", 1));
    EXPECT_EQ(sim.count("differs"), 0u);
    const std::string flash = sim.flash();
    EXPECT_EQ(flash.substr(0, image.size()), text(image));
    EXPECT_EQ(flash.substr(0x2000), std::string(512 * 1024 - 0x2000, '\x5A'));
  }
}

// A flash cell that does not take its bit: the client's verify must see it
// through the compare, and the emulator's flash shows why.
TEST(Lpc21isp, VerifyFindsAFlashByteThatDidNotTake) {
  SKIP_WITHOUT(kLpc21isp);
  cltest::TempDir dir;
  std::vector<uint8_t> image = nxpImage(2048, 12);
  image[1000] &= 0xFE;  // the byte the worn cell cannot hold
  writeBytes(dir / "image.bin", image);
  isptest::IspSim sim({"--stuck-bit", "1000"});
  const cltest::RunResult r =
      run(kLpc21isp, {"-bin", "-verify", "-donotstart", dir / "image.bin", sim.pty(), "115200", "14746"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Verified correct")));
  EXPECT_GE(sim.waitFor("differs"), 0);
  EXPECT_EQ(static_cast<uint8_t>(sim.flash()[1000]), image[1000] | 1);
}

// ---- i.MX serial download

// An i.MX image as the client wants its first file: an image vector table at
// its start (tag D1, length 32, version 40; entry, DCD, boot data, self) and
// the boot data (load address, length) after it.
std::vector<uint8_t> imxImage(size_t n, uint32_t load, uint32_t entry, uint32_t dcd = 0) {
  std::vector<uint8_t> image = sdptest::pattern(n);
  auto put = [&](size_t at, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) image[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  const uint8_t header[] = {0xD1, 0x00, 0x20, 0x40};
  std::copy(std::begin(header), std::end(header), image.begin());
  const uint32_t words[] = {entry, 0, dcd, load + 32, load, 0, 0};
  for (size_t w = 0; w < 7; ++w) put(4 + 4 * w, words[w]);
  put(32, load);
  put(36, static_cast<uint32_t>(n));
  put(40, 0);
  return image;
}

// The client's target description: an i.MX6 with its RAM where the ROM has it.
void writeConfig(const std::string& path, const std::string& jobs = "") {
  std::ofstream(path) << "mx6_qsb\nhid,1024,0x910000,0x10000000,1G,0x00900000,0x40000\n" << jobs;
}

constexpr uint32_t kLoad = 0x00910000;

// Status, write, read-back verify, then a jump the ROM refuses: the entry
// point lies outside RAM, so the ROM stays and says so in its status.
TEST(ImxUart, WritesVerifiesAndSeesTheJumpRefused) {
  SKIP_WITHOUT(kImxUart);
  cltest::TempDir dir;
  writeConfig(dir / "mx6.conf");
  const std::vector<uint8_t> image = imxImage(3000, kLoad, 0x20000000);
  writeBytes(dir / "image.imx", image);
  sdptest::SdpSim sim;
  const cltest::RunResult r = run(kImxUart, {"-N", "-n", "-v", sim.pty(), "mx6.conf", "image.imx"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("HAB security state: development mode (0x56787856)"));
  EXPECT_THAT(r.out, HasSubstr("succeeded (security 0x56787856, status 0x88888888)"));
  EXPECT_THAT(r.out, HasSubstr("Verify success"));
  EXPECT_THAT(r.out, HasSubstr("failed (security 0x56787856, status 0x33333333)"));
  EXPECT_GE(sim.waitFor("jump-refused 00910000"), 0);
  EXPECT_EQ(sim.ram().substr(kLoad - sdptest::kRamBase, image.size()), text(image));
}

// A read that brings back other bytes than were written fails the verify.
TEST(ImxUart, VerifyFindsMemoryThatDiffers) {
  SKIP_WITHOUT(kImxUart);
  cltest::TempDir dir;
  writeConfig(dir / "mx6.conf");
  writeBytes(dir / "image.imx", imxImage(1500, kLoad, 0x20000000));
  sdptest::SdpSim sim({"--corrupt-read"});
  const cltest::RunResult r = run(kImxUart, {"-N", "-n", "-v", sim.pty(), "mx6.conf", "image.imx"}, dir.path());
  EXPECT_THAT(r.out, HasSubstr("succeeded (security 0x56787856, status 0x88888888)"));
  EXPECT_THAT(r.out, Not(HasSubstr("Verify success")));
  EXPECT_GE(sim.waitFor("read-register 00910000"), 0);
}

// A jump to a valid vector table starts the image: the ROM sends its mode word
// and nothing more, and the client, which now waits for what the started image
// prints on the line, has reported no failure.
TEST(ImxUart, JumpToAVectorTableStartsTheImage) {
  SKIP_WITHOUT(kImxUart);
  cltest::TempDir dir;
  writeConfig(dir / "mx6.conf");
  writeBytes(dir / "image.imx", imxImage(2000, kLoad, kLoad + 0x100));
  sdptest::SdpSim sim;
  cltest::ChildProcess client("/usr/bin/stdbuf",
                              {"-oL", kImxUart, "-N", "-n", sim.pty(), dir / "mx6.conf", dir / "image.imx"});
  ASSERT_GE(client.waitForLine("jumping to 0x00910000", 30000), 0);
  ASSERT_GE(sim.waitFor("jump-entry 00910100"), 0);
  EXPECT_EQ(sim.count("jump-refused"), 0u);
  EXPECT_EQ(client.countLines("failed"), 0u);
  EXPECT_EQ(client.countLines("succeeded (security 0x56787856, status 0x88888888)"), 1u);
}

// Register writes and reads of the client's configuration, and a DCD table in
// the image that sets two more registers before the file goes.
TEST(ImxUart, RegistersAndDeviceConfiguration) {
  SKIP_WITHOUT(kImxUart);
  cltest::TempDir dir;
  writeConfig(dir / "mx6.conf", ":modify,020e02a8,0,12345678\n:read,020e02a8\n:modify,020e02a8,ff,1\n:read,020e02a8\n");
  sdptest::SdpSim sim;
  cltest::RunResult r = run(kImxUart, {"-N", "-n", sim.pty(), "mx6.conf"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("*20e02a8 is 12345678"));
  EXPECT_THAT(r.out, HasSubstr("*20e02a8 is 12345601"));
  EXPECT_GE(sim.waitFor("write-register 020E02A8 12345601 32"), 0);

  // DCD: header D2 (length 28, version 40), one write command CC (length 20,
  // 32-bit) of two address and value pairs, big-endian.
  const uint32_t dcdAt = kLoad + 0x40;
  std::vector<uint8_t> image = imxImage(2000, kLoad, 0x20000000, dcdAt);
  const uint8_t dcd[] = {0xD2, 0x00, 0x18, 0x40, 0xCC, 0x00, 0x14, 0x04, 0x02, 0x0C, 0x40, 0x68,
                         0xAA, 0xBB, 0xCC, 0xDD, 0x02, 0x0C, 0x40, 0x6C, 0x00, 0x00, 0x00, 0x11};
  std::copy(std::begin(dcd), std::end(dcd), image.begin() + 0x40);
  writeBytes(dir / "image.imx", image);
  writeConfig(dir / "plain.conf");
  r = run(kImxUart, {"-N", "-n", sim.pty(), "plain.conf", "image.imx"}, dir.path());
  EXPECT_GE(sim.waitFor("dcd 2"), 0) << r.out;
  // The configuration's own jobs run when no file is named.
  writeConfig(dir / "read.conf", ":read,020c4068\n:read,020c406c\n");
  r = run(kImxUart, {"-N", "-n", sim.pty(), "read.conf"}, dir.path());
  EXPECT_THAT(r.out, HasSubstr("*20c4068 is aabbccdd"));
  EXPECT_THAT(r.out, HasSubstr("*20c406c is 11"));
}

}  // namespace
