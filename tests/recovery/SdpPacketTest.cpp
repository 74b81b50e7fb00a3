// Reports, response words and the protocol's decisions, against a scripted transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "recovery/SDPProtocol.h"
#include "updater/UpdaterDisplay.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every command report is 17 bytes: ID 1, the command type twice, the address big-endian, then for
// write file the format 0x20 and the byte count big-endian, so 2500 becomes 00 00 09 C4; the rest
// is zero.
TEST(SdpReports, CommandLayouts) {
  struct Case {
    const char* name;
    Bytes report;
    Bytes head;  // the bytes that are not zero fill
  } cases[] = {
      {"error status", sdp::errorStatusReport(), {1, 0x05, 0x05}},
      {"write file",
       sdp::writeFileReport(0x00907000, 2500),
       {1, 0x04, 0x04, 0x00, 0x90, 0x70, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}},
      {"write file, all bits",
       sdp::writeFileReport(0xFFFFFFFE, 0x01020304),
       {1, 0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 0x20, 0x01, 0x02, 0x03, 0x04}},
      {"jump", sdp::jumpAddressReport(0x12345678), {1, 0x0B, 0x0B, 0x12, 0x34, 0x56, 0x78}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.report.size(), 17u);
    Bytes expected = c.head;
    expected.resize(17, 0);
    EXPECT_EQ(c.report, expected);
  }
}

TEST(SdpReports, DataReportsCarryAtMost1024Bytes) {
  Bytes data(2500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // From offset 2048, 452 bytes remain; at 2499 one, giving a 2-byte report; at the end only the
  // ID byte is left.
  struct Case {
    size_t offset;
    size_t size;
  } cases[] = {{0, 1025}, {1024, 1025}, {2048, 453}, {2499, 2}, {2500, 1}};
  for (const Case& c : cases) {
    Bytes r = sdp::dataReport(data, c.offset);
    ASSERT_EQ(r.size(), c.size) << c.offset;
    EXPECT_EQ(r[0], 2);
    EXPECT_TRUE(std::equal(r.begin() + 1, r.end(), data.begin() + static_cast<long>(c.offset)));
  }
}

// hidWord takes only a response of exactly 70 bytes; the index is a byte offset past the first 6,
// up to 15, read least significant first: index 15 reads bytes 21 to 24, giving 0x18171615.
TEST(SdpWords, HidResponse) {
  Bytes response(70, 0);
  for (size_t i = 0; i < response.size(); ++i) response[i] = static_cast<uint8_t>(i);
  struct Case {
    size_t size;
    unsigned index;
    bool taken;
    uint32_t word;
  } cases[] = {
      {70, 0, true, 0x09080706}, {70, 15, true, 0x18171615}, {70, 16, false, 0},
      {69, 0, false, 0},         {71, 0, false, 0},          {0, 0, false, 0},
  };
  for (const Case& c : cases) {
    Bytes r(response.begin(), response.begin() + static_cast<long>(std::min<size_t>(c.size, 70)));
    // Sizes above 70 are padded with 0x46, so a 71-byte response still has bytes at every offset
    // yet is refused.
    r.resize(c.size, 0x46);
    uint32_t word = 0;
    EXPECT_EQ(sdp::hidWord(r, c.index, &word), c.taken) << c.size << " " << c.index;
    // A refused word leaves the caller's value untouched at 0.
    EXPECT_EQ(word, c.word) << c.size << " " << c.index;
  }
}

TEST(SdpWords, SerialResponse) {
  const Bytes eight{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
  Bytes long20(20);
  for (size_t i = 0; i < long20.size(); ++i) long20[i] = static_cast<uint8_t>(i);
  // serialWord reads from byte 4 plus the index, least significant first: index 1 of bytes 0..19
  // gives 0x08070605. It needs the whole word present, 8 bytes for index 0, and refuses index 4
  // even where a 20-byte response holds those bytes.
  struct Case {
    Bytes response;
    unsigned index;
    bool taken;
    uint32_t word;
  } cases[] = {
      {eight, 0, true, 0x88888888},
      {Bytes(eight.begin(), eight.begin() + 7), 0, false, 0},
      {Bytes(eight.begin(), eight.begin() + 4), 0, false, 0},
      {{}, 0, false, 0},
      {eight, 1, false, 0},
      {long20, 1, true, 0x08070605},
      {long20, 3, true, 0x0A090807},
      {long20, 4, false, 0},
      {Bytes(100, 1), 16, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t word = 0;
    EXPECT_EQ(sdp::serialWord(c.response, c.index, &word), c.taken) << c.response.size() << " " << c.index;
    EXPECT_EQ(word, c.word) << c.response.size() << " " << c.index;
  }
}

// The word is ORed in, not assigned: 0x01 | 0x10 gives 0x11, which is why the callers above start
// from zero.
TEST(SdpWords, WordIsOredIntoTheCallersValue) {
  uint32_t word = 0x00000001;
  ASSERT_TRUE(sdp::serialWord(Bytes{0, 0, 0, 0, 0x10, 0, 0, 0}, 0, &word));
  EXPECT_EQ(word, 0x11u);
}

// appendHidReport keeps at most the first 5 bytes of report 3 and the whole of other reports,
// returning how many bytes it appended.
TEST(SdpHidReports, WhatAReportContributes) {
  struct Case {
    Bytes report;
    size_t appended;
  } cases[] = {
      {Bytes(65, 3), 5},                     // report 3 gives its first 5 bytes even when more came
      {Bytes(5, 3), 5},   {Bytes(3, 3), 3},  // a short report 3 gives only what came
      {Bytes(65, 4), 65}, {Bytes{4, 1, 2}, 3},
  };
  for (const Case& c : cases) {
    // The leading 9 shows bytes are appended after what is already there.
    Bytes out{9};
    EXPECT_EQ(sdp::appendHidReport(out, c.report.data(), c.report.size()), static_cast<int>(c.appended));
    ASSERT_EQ(out.size(), 1 + c.appended);
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), c.report.begin()));
  }
}

// A transport whose device answers from a script: each read hands out the next
// queued response (empty when none is queued).
class ScriptedTransport : public SDPLoader_Interface {
 public:
  // State lives outside the transport so a test can still read it after SDPProtocol has deleted
  // the transport; destroyed records that deletion.
  struct State {
    std::vector<Bytes> writes;
    std::vector<int> readTimeouts;
    std::deque<Bytes> responses;
    bool openResult = true;
    bool destroyed = false;
  };
  explicit ScriptedTransport(State& s) : s_(s) {}
  ~ScriptedTransport() override { s_.destroyed = true; }
  bool open() override { return s_.openResult; }
  int write(const Bytes& bytes) override {
    s_.writes.push_back(bytes);
    return static_cast<int>(bytes.size());
  }
  int read(Bytes& bytes, int timeoutMs) override {
    s_.readTimeouts.push_back(timeoutMs);
    // No queued answer reads as 0 bytes, the same as a silent device.
    if (s_.responses.empty()) return 0;
    Bytes r = s_.responses.front();
    s_.responses.pop_front();
    bytes.insert(bytes.end(), r.begin(), r.end());
    return static_cast<int>(r.size());
  }
  bool getWord(const Bytes& response, unsigned index, uint32_t* word) override {
    // Answers are parsed in the serial layout, so scripts use 8-byte mode-plus-status responses.
    return sdp::serialWord(response, index, word);
  }

 private:
  State& s_;
};

// The mode word followed by a status word; these tests treat F0F0F0F0 as the acknowledgement
// before a write and 88888888 as completion.
const Bytes kStatusAnswer{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
const Bytes kCompleteAnswer{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};

TEST(SdpProtocolTest, TransportIsTakenOnceAndReleased) {
  ScriptedTransport::State a, b;
  auto* second = new ScriptedTransport(b);
  {
    SDPProtocol p;
    // Without a transport, open gives kNoTransport; setTransport then refuses null and any second
    // transport, and open asks the transport again on every call.
    EXPECT_EQ(p.open(), SDPProtocol::kNoTransport);
    EXPECT_FALSE(p.errorStatus());
    EXPECT_FALSE(p.setTransport(nullptr));
    EXPECT_TRUE(p.setTransport(new ScriptedTransport(a)));
    EXPECT_FALSE(p.setTransport(second));
    EXPECT_EQ(p.open(), SDPProtocol::kOk);
    a.openResult = false;
    EXPECT_EQ(p.open(), SDPProtocol::kOpenFailed);
  }
  // Only the taken transport is deleted with the protocol; the refused one stays the caller's to
  // free.
  EXPECT_TRUE(a.destroyed);
  EXPECT_FALSE(b.destroyed);
  delete second;
}

TEST(SdpProtocolTest, WriteFileSendsTheDataInReportsAndChecksCompletion) {
  struct Case {
    const char* name;
    Bytes completion;
    int result;
  } cases[] = {
      {"confirmed", kCompleteAnswer, SDPProtocol::kOk},
      {"status zero", {0x56, 0x78, 0x78, 0x56, 0, 0, 0, 0}, SDPProtocol::kNotConfirmed},
      {"no status word", {0x56, 0x78, 0x78, 0x56}, SDPProtocol::kNotConfirmed},
      {"nothing", {}, SDPProtocol::kNotConfirmed},
  };
  Bytes data(2500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport::State s;
    SDPProtocol p;
    ASSERT_TRUE(p.setTransport(new ScriptedTransport(s)));
    // One status answer, an empty read after each of the three data reports, then the completion;
    // the timeouts show reads between reports poll with 0 ms and the others wait 100 ms.
    s.responses = {kStatusAnswer, {}, {}, {}, c.completion};
    EXPECT_EQ(p.writeFile(data, 0x00907000), c.result);
    ASSERT_EQ(s.writes.size(), 5u);
    EXPECT_EQ(s.writes[0], sdp::errorStatusReport());
    EXPECT_EQ(s.writes[1], sdp::writeFileReport(0x00907000, 2500));
    EXPECT_EQ(s.writes[2].size(), 1025u);
    EXPECT_EQ(s.writes[3].size(), 1025u);
    EXPECT_EQ(s.writes[4].size(), 453u);
    Bytes sent;
    for (size_t i = 2; i < 5; ++i) {
      EXPECT_EQ(s.writes[i][0], 2);
      sent.insert(sent.end(), s.writes[i].begin() + 1, s.writes[i].end());
    }
    EXPECT_EQ(sent, data);
    EXPECT_EQ(s.readTimeouts, (std::vector<int>{100, 0, 0, 0, 100}));
  }
}

TEST(SdpProtocolTest, NoAcknowledgementAfterFiveAttemptsSendsNoWriteFile) {
  ScriptedTransport::State s;
  SDPProtocol p;
  ASSERT_TRUE(p.setTransport(new ScriptedTransport(s)));
  // Neither the 3-byte nor the 7-byte answer holds a whole status word, and the queue then runs
  // dry, so all five attempts fail and write file is never sent.
  s.responses = {{1, 2, 3}, {}, {0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0}};
  EXPECT_EQ(p.writeFile(Bytes(10, 1), 0x00907000), SDPProtocol::kNoAck);
  ASSERT_EQ(s.writes.size(), 5u);
  for (const Bytes& w : s.writes) EXPECT_EQ(w, sdp::errorStatusReport());
  EXPECT_EQ(s.readTimeouts, (std::vector<int>(5, 100)));
}

TEST(SdpProtocolTest, EarlyAnswerDuringTheTransferAborts) {
  ScriptedTransport::State s;
  SDPProtocol p;
  ASSERT_TRUE(p.setTransport(new ScriptedTransport(s)));
  // Any bytes read between data reports, even one, stop the transfer after the first report.
  s.responses = {kStatusAnswer, {}, {0x56}};
  EXPECT_EQ(p.writeFile(Bytes(2500, 1), 0x00907000), SDPProtocol::kAborted);
  ASSERT_EQ(s.writes.size(), 3u);  // status, write file, the first data report
}

TEST(SdpProtocolTest, TracesUnderTheIMXSerialBit) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  setDebugMask(DEBUG_iMXSerial);
  setDebugOutput(out);
  {
    ScriptedTransport::State s;
    SDPProtocol p;
    ASSERT_TRUE(p.setTransport(new ScriptedTransport(s)));
    s.responses = {kStatusAnswer, {}, kCompleteAnswer};
    EXPECT_EQ(p.writeFile(Bytes(3, 0xAB), 0x10), SDPProtocol::kOk);
  }
  // Output is switched off before the file is read back; each expected piece is looked up on its
  // own, so their order is not checked.
  setDebugOutput(nullptr);
  std::string log;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) log += static_cast<char>(c);
  std::fclose(out);
  // Bytes are traced in hex without leading zeros, each followed by a space.
  for (const char* line :
       {"bytesWritten: 17\n1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n", "Read Data: 8\n56 78 78 56 F0 F0 F0 F0 \n",
        "Write Res: 17\n1 4 4 0 0 0 10 20 0 0 0 3 0 0 0 0 0 \n", "Read Data: 0\n\n",
        "Write Res: 4 , Total: 4, Loop: 0, tell: 3, size: 4\n",
        "Written Bytes: 4\nData Read: \n56 78 78 56 88 88 88 88 \nLoader Transfer Successful\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
}

}  // namespace
