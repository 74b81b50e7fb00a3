// The i.MX ROM emulator's commands beyond those the recovery sends, over the
// UART loader: register writes and reads of each width, memory read back in
// whole words, DCD header skip, and jumps with and without a vector table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SdpTestSupport.h"
#include "recovery/SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sdptest::kRamBase;
using sdptest::SdpSim;

// A command report: ID 1, type twice, address, format, count, data (big-endian).
Bytes command(uint8_t type, uint32_t address, uint8_t format = 0, uint32_t count = 0, uint32_t data = 0) {
  Bytes b{1, type, type};
  for (uint32_t v : {address}) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  b.push_back(format);
  for (uint32_t v : {count, data}) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  b.push_back(0);
  return b;
}

Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws) b.insert(b.end(), {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint32_t kMode = 0x56787856;
constexpr uint32_t kRegister = 0x020E0000;

// One session; each step's answer as the UART carries it.
TEST(SdpCommands, AnswersOfASession) {
  SdpSim sim;
  Serial_SDPLoader loader(sim.pty());
  ASSERT_TRUE(loader.open());
  // An image vector table at RAM + 0x20: tag D1, length 32, version 40, and the
  // entry point RAM + 0x40.
  const Bytes table = Bytes{2, 0xD1, 0x00, 0x20, 0x40} + words({kRamBase + 0x40, 0, 0, 0, kRamBase + 0x20, 0, 0});
  struct Step {
    const char* what;
    Bytes sent;
    Bytes answer;
  } steps[] = {
      {"32-bit register write", command(0x02, kRegister, 0x20, 0, 0xA1B2C3D4), words({kMode, 0x128A8A12})},
      {"32-bit register read", command(0x01, kRegister, 0x20, 4), words({kMode, 0xA1B2C3D4})},
      {"8-bit write", command(0x02, kRegister + 1, 0x08, 0, 0x55), words({kMode, 0x128A8A12})},
      {"16-bit write", command(0x02, kRegister + 2, 0x10, 0, 0x6677), words({kMode, 0x128A8A12})},
      {"read of what they left", command(0x01, kRegister, 0x20, 4), words({kMode, 0x667755D4})},
      {"write of no width", command(0x02, kRegister, 0x07, 0, 1), words({kMode, 0x12345678})},
      {"read of a register never written", command(0x01, 0x020F0000, 0x20, 4), words({kMode, 0})},
      {"DCD header skip", command(0x0C, 0), words({kMode, 0x900DD009})},
      {"jump to RAM without a table", command(0x0B, kRamBase), words({kMode, 0x33333333})},
      {"status after it", command(0x05, 0), words({kMode, 0x33333333})},
      {"file with the table", command(0x04, kRamBase + 0x20, 0x20, 32), {}},
      {"its data", table, words({kMode, 0x88888888})},
      // Six bytes asked, whole words sent: the table's first eight bytes.
      {"memory read", command(0x01, kRamBase + 0x20, 0x20, 6), words({kMode, 0x402000D1, kRamBase + 0x40})},
      {"jump to the table", command(0x0B, kRamBase + 0x20), words({kMode})},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(loader.write(s.sent), static_cast<int>(s.sent.size() - 1)) << s.what;
    Bytes response;
    loader.read(response, 100);
    EXPECT_EQ(response, s.answer) << s.what;
  }
  EXPECT_GE(sim.waitFor("jump-entry 00900040"), 0);
  EXPECT_GE(sim.waitFor("jump-refused 00900000"), 0);
}

}  // namespace
