// The boot-loader emulator's read, compare, blank-check and rate commands,
// line by line through the client's protocol layer: their answers, the codes
// for bad arguments, the read's checksummed groups and the new line rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IspTestSupport.h"

using isptest::IspSim;
using isptest::pattern;

namespace {

constexpr uint32_t kRamBase = 0x10000000;
const std::string kOld = std::to_string(0x5A5A5A5Au);  // a word of the flash before any erase

// A client synchronised with echo off, and the lines it reads.
class Line {
 public:
  explicit Line(IspSim& sim, int rate = 115200) {
    EXPECT_EQ(isptest::openAndSync(client, sim, rate), aErrNone);
    EXPECT_EQ(client.setEcho(false), aErrNone);
  }
  void send(const std::string& text) { ASSERT_EQ(client.Test_Serial_Send(text.c_str(), false), aErrNone); }
  // One line with its "\r\n"; empty when none came.
  std::string next() {
    char buffer[NXPSerialClient::kLineCapacity];
    size_t length = 0;
    if (client.GetLine(buffer, sizeof buffer, &length, 300) != aErrNone) return "";
    return std::string(buffer, length);
  }
  // The lines a command answers.
  std::vector<std::string> ask(const std::string& command, size_t lines) {
    send(command + "\r\n");
    std::vector<std::string> out;
    for (size_t i = 0; i < lines; ++i) out.push_back(next());
    return out;
  }
  NXPSerialClient client;
};

std::string uuLine(const uint8_t* bytes, size_t n) {
  char text[nxpisp::kMaxLineLength + 1];
  return std::string(text, nxpisp::uuencodeLine(bytes, n, text)) + "\r\n";
}

// Every answer and every refusal, in one session that erased sectors 0 and 1
// and put eight bytes at the start of RAM.
TEST(IspCommands, AnswersAndCodesForBadArguments) {
  IspSim sim;
  Line line(sim);
  ASSERT_EQ(line.client.unlock(), aErrNone);
  ASSERT_EQ(line.client.prepareSectors(0, 1), aErrNone);
  ASSERT_EQ(line.client.eraseSectors(0, 1), aErrNone);
  const uint8_t ram[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0, 0};
  ASSERT_EQ(line.client.Write(kRamBase, 8, ram), aErrNone);
  const std::string ramBase = std::to_string(kRamBase);
  struct Case {
    std::string command;
    std::vector<std::string> answer;
  } cases[] = {
      {"I 0 1", {"0\r\n"}},
      {"I 0 0", {"0\r\n"}},
      // The first word that is not blank, from the start of the first sector.
      {"I 0 2", {"8\r\n", "8192\r\n", kOld + "\r\n"}},
      {"I 29 29", {"8\r\n", "0\r\n", kOld + "\r\n"}},
      {"I 2 1", {"7\r\n"}},
      {"I 0 30", {"7\r\n"}},
      {"I 0", {"12\r\n"}},
      {"M " + ramBase + " " + ramBase + " 8", {"0\r\n"}},
      {"M 8192 " + ramBase + " 4", {"0\r\n"}},
      // The first byte that differs.
      {"M 8192 " + ramBase + " 8", {"10\r\n", "6\r\n"}},
      {"M 0 8192 4", {"10\r\n", "0\r\n"}},
      {"M 2 0 4", {"13\r\n"}},
      {"M 0 " + ramBase + " 6", {"6\r\n"}},
      {"M 0 536870912 4", {"14\r\n"}},
      {"M 524284 0 8", {"14\r\n"}},
      {"R 1 4", {"13\r\n"}},
      {"R 0 3", {"6\r\n"}},
      {"R 524288 4", {"14\r\n"}},
      {"R " + std::to_string(kRamBase + 32 * 1024 - 4) + " 8", {"14\r\n"}},
      {"R x 4", {"12\r\n"}},
      {"B 1234 1", {"17\r\n"}},
      {"B 9600 3", {"18\r\n"}},
      {"B 9600", {"12\r\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line.ask(c.command, c.answer.size()), c.answer) << c.command;
  }
  // Nothing more came than the answers: the line is in step.
  EXPECT_EQ(line.ask("J", 1), std::vector<std::string>{"0\r\n"});
}

// R sends the memory as uuencoded lines with a checksum after every 20 lines
// and at the end; RESEND gets the group again, OK the next one. A disturbed
// group's checksum does not match its lines.
TEST(IspCommands, ReadSendsChecksummedGroups) {
  const std::vector<uint8_t> data = pattern(45 * 21 + 7, 4);
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "first group disturbed" : "clean line");
    IspSim sim(corrupt ? std::vector<std::string>{"--corrupt-read", "1"} : std::vector<std::string>{});
    Line line(sim);
    ASSERT_EQ(line.client.Write(kRamBase + 0x100, static_cast<uint32_t>(data.size()), data.data()), aErrNone);
    line.send("R " + std::to_string(kRamBase + 0x100) + " " + std::to_string(data.size()) + "\r\n");
    ASSERT_EQ(line.next(), "0\r\n");
    auto group = [&](size_t from, size_t lines) {
      std::string got, sent;
      uint32_t sum = 0;
      for (size_t i = 0; i < lines; ++i) got += line.next();
      for (size_t at = from; at < from + lines * 45 && at < data.size(); at += 45) {
        const size_t n = std::min<size_t>(45, data.size() - at);
        sent += uuLine(data.data() + at, n);
        sum += nxpisp::checksum(data.data() + at, n);
      }
      EXPECT_EQ(line.next(), std::to_string(sum) + "\r\n");
      return got == sent;
    };
    EXPECT_EQ(group(0, 20), !corrupt);
    if (corrupt) {
      line.send("RESEND\r\n");
      EXPECT_TRUE(group(0, 20));
    }
    line.send("OK\r\n");
    EXPECT_TRUE(group(20 * 45, 2));
    line.send("OK\r\n");
    ASSERT_GE(sim.waitFor("read-done " + std::to_string(data.size())), 0);
    EXPECT_EQ(sim.count("read-resend"), corrupt ? 1u : 0u);
    EXPECT_EQ(line.ask("J", 1), std::vector<std::string>{"0\r\n"});
  }
}

// B answers at the old rate; then the device is at the new one. A host that
// stays at the old rate is not understood; one that follows is. A device that
// keeps its rate after saying yes is the host's problem the other way round.
TEST(IspCommands, RateChangeTakesTheLineToTheNewRate) {
  struct Case {
    std::vector<std::string> args;
    bool follows;
  } cases[] = {{{"--pace"}, true}, {{"--pace", "--ignore-baud"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.follows ? "device follows" : "device ignores the new rate");
    IspSim sim(c.args);
    Line line(sim);
    ASSERT_EQ(line.ask("B 9600 1", 1), std::vector<std::string>{"0\r\n"});
    if (c.follows) {
      ASSERT_GE(sim.waitFor("device-baud 9600"), 0);
      // Still at 115200: framing errors, no command.
      line.send("J\r\n");
      EXPECT_EQ(line.next(), "");
      EXPECT_GE(sim.waitFor("baud-mismatch"), 0);
    }
    ASSERT_EQ(line.client.open(sim.pty().c_str(), 9600), aErrNone);
    // An empty line ends whatever the garbled bytes began.
    line.send("\r\n");
    line.next();
    const std::vector<std::string> partId{"0\r\n", std::to_string(0x26113F37) + "\r\n"};
    if (c.follows)
      EXPECT_EQ(line.ask("J", 2), partId);
    else
      EXPECT_NE(line.ask("J", 2), partId);
  }
}

}  // namespace
