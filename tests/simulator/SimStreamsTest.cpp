// What the simulated device streams once the host enables an option with command
// 0x5D: the sample layout of every value kind, timestamps, wildcards, refusals.
#include <map>
#include <set>

#include "RawSim.h"
#include "aError.h"

using simtest::Bytes;
using simtest::RawSim;

namespace {

// Matches the "clock" in kDevice. 0xFFFFFFFF - 0xFFFFFED4 is 299, so 300 counts after the start
// the timestamp needs more than 32 bits.
constexpr uint64_t kClock = 0xFFFFFED4ull;  // 300 µs before the timestamp needs its upper half

// A single entity, command 37 with index 1, has options 1..7. Option 6 is a call and option 7 is
// write-only, and the tests expect neither to stream. Option 4 sets only subindex 1, to 9.
const char kDevice[] = R"({
  "streaming": {"rate": 200, "clock": 4294966996},
  "entities": [{"command": 37, "index": 1, "options": [
    {"option": 1, "form": "u8", "value": 7},
    {"option": 2, "form": "u16", "value": 513},
    {"option": 3, "form": "i32", "value": -2},
    {"option": 4, "form": "u32", "subindex": 2, "values": {"1": 9}},
    {"option": 5, "form": "bytes", "value": {"size": 20}},
    {"option": 6, "form": "call"},
    {"option": 7, "form": "u8", "access": "w"}]}]
})";

// Samples carry 0x41 in their third byte, while acknowledgements and get replies carry 0x00 or
// 0x80 there, so the 0x40 bit tells them apart.
bool isSample(const Bytes& d) { return d.size() >= 3 && (d[2] & 0x40); }

// The next packet that is not a stream sample; samples on the way are kept.
std::optional<Bytes> reply(RawSim& sim, std::vector<Bytes>* samples = nullptr) {
  // Gives up after 5000 samples, so a stream that never lets a reply through ends in nullopt
  // instead of hanging. nullopt also comes back when next() yields nothing.
  for (int i = 0; i < 5000; ++i) {
    auto p = sim.next();
    if (!p || !isSample(*p)) return p;
    if (samples) samples->push_back(*p);
  }
  return std::nullopt;
}

// `option` 1 enables and 2 disables. 0x80 marks a set, and the module, command, option and index
// name what is to stream.
Bytes control(uint8_t option, uint8_t command, uint8_t opt, uint8_t index, uint8_t module = simtest::kModule) {
  return {0x5D, static_cast<uint8_t>(0x80 | option), 0x20, module, command, opt, index};
}

// Enables (or disables) and checks the acknowledgement.
void toggle(RawSim& sim, bool on, uint8_t command, uint8_t opt, uint8_t index) {
  sim.send(control(on ? 1 : 2, command, opt, index));
  // The acknowledgement adds 0x40 to the flag byte (0x81 becomes 0xC1) and puts 0x00 where the
  // request had 0x20.
  Bytes ack{0x5D, static_cast<uint8_t>(on ? 0xC1 : 0xC2), 0x00, simtest::kModule, command, opt, index};
  EXPECT_EQ(reply(sim), std::optional<Bytes>(ack));
}

// A get (0x41) of option 1, whose reply gives the number of enables in effect in byte 3. A
// malformed reply yields 0xEE, so the caller's comparison fails as well.
uint8_t streaming(RawSim& sim) {
  sim.send({0x5D, 0x41, 0x20});
  auto r = reply(sim);
  EXPECT_TRUE(r && r->size() == 4 && (*r)[0] == 0x5D && (*r)[1] == 0x01 && (*r)[2] == 0x00);
  return r && r->size() == 4 ? (*r)[3] : 0xEE;
}

// Reads eight bytes from `at` as big-endian: 00 00 00 01 00 00 00 05 gives 0x100000005.
uint64_t timestampAt(const Bytes& d, size_t at) {
  uint64_t ts = 0;
  for (size_t i = 0; i < 8; ++i) ts = ts << 8 | d[at + i];
  return ts;
}

// The samples of one option until `count` have come.
std::vector<Bytes> samplesOf(RawSim& sim, uint8_t option, size_t count) {
  std::vector<Bytes> out;
  while (out.size() < count) {
    auto p = sim.next();
    if (!p) break;
    if (isSample(*p) && (*p)[1] == option) out.push_back(*p);
  }
  return out;
}

class SimStreams : public ::testing::Test {
 protected:
  // Each test gets its own copy of kDevice in a fresh temporary folder.
  void SetUp() override { cltest::writeFile(dir_ / "d.json", kDevice); }
  std::string device() const { return dir_ / "d.json"; }
  cltest::TempDir dir_;
};

TEST_F(SimStreams, EveryValueKindStreamsWithItsLayoutAndA64BitTimestamp) {
  struct Case {
    const char* what;
    uint8_t option;
    std::vector<Bytes> heads, tails;  // per packet of one round: bytes before and after the timestamp
  };
  Bytes first15, last5;
  for (uint8_t i = 0; i < 15; ++i) first15.push_back(i);
  for (uint8_t i = 15; i < 20; ++i) last5.push_back(i);
  first15.push_back(0x81);  // first of two, more follow
  last5.push_back(0x02);
  // A head is 37, the option, 0x41, a kind byte and, for option 4, the subindex. A tail is the
  // value big-endian plus a last byte. So 513 is 0x02,0x01 and -2 is 0xFF,0xFF,0xFF,0xFE. Option
  // 4's subindex 0 was never set and streams 0. Option 5's 20 bytes, 0..19, span two packets of 15
  // and 5.
  const Case cases[] = {
      {"u8, kind 1", 1, {{37, 1, 0x41, 1}}, {{7, 0}}},
      {"u16, kind 2", 2, {{37, 2, 0x41, 2}}, {{0x02, 0x01, 0}}},
      {"i32, kind 3", 3, {{37, 3, 0x41, 3}}, {{0xFF, 0xFF, 0xFF, 0xFE, 0}}},
      {"u32 with subindex, kind 7, one sample per subindex",
       4,
       {{37, 4, 0x41, 7, 0}, {37, 4, 0x41, 7, 1}},
       {{0, 0, 0, 0, 0}, {0, 0, 0, 9, 0}}},
      {"bytes, kind 4 runs whose last byte is never 0", 5, {{37, 5, 0x41, 4}, {37, 5, 0x41, 4}}, {first15, last5}},
  };
  RawSim sim({"--device", device()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    toggle(sim, true, 37, c.option, 1);
    const size_t perRound = c.heads.size();
    // Collects three rounds per option. Only the first packet of each round is compared for rising
    // time.
    std::vector<Bytes> got = samplesOf(sim, c.option, perRound * 3);
    ASSERT_EQ(got.size(), perRound * 3);
    uint64_t last = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const Bytes& head = c.heads[i % perRound];
      const Bytes& tail = c.tails[i % perRound];
      ASSERT_EQ(got[i].size(), head.size() + 8 + tail.size());
      EXPECT_EQ(Bytes(got[i].begin(), got[i].begin() + long(head.size())), head);
      EXPECT_EQ(Bytes(got[i].end() - long(tail.size()), got[i].end()), tail);
      uint64_t ts = timestampAt(got[i], head.size());
      EXPECT_GE(ts, kClock);
      if (i % perRound == 0) {
        EXPECT_GT(ts, last) << "one round after the other";
        last = ts;
      }
    }
    toggle(sim, false, 37, c.option, 1);
    EXPECT_GT(last, 0xFFFFFFFFull) << "the device has run for more than 300 µs: the upper half is in use";
  }
  EXPECT_TRUE(sim.quiet()) << "nothing streams after the last disable";
}

TEST_F(SimStreams, WildcardsEnableEveryReadableOptionAndDisableSelectively) {
  RawSim sim({"--device", device()});
  // Nothing is enabled at start. The option wildcard then counts as one enable, not five.
  EXPECT_EQ(streaming(sim), 0);
  toggle(sim, true, 37, 0xFF, 1);
  EXPECT_EQ(streaming(sim), 1);
  std::set<uint8_t> seen;
  // Waiting for three option-1 samples and then 40 more packets gives every readable option time
  // to appear. ASSERT_TRUE(p) requires the stream never to pause.
  for (const Bytes& s : samplesOf(sim, 1, 3)) seen.insert(s[1]);
  for (int i = 0; i < 40; ++i) {
    auto p = sim.next();
    ASSERT_TRUE(p);
    if (isSample(*p)) seen.insert((*p)[1]);
  }
  EXPECT_EQ(seen, (std::set<uint8_t>{1, 2, 3, 4, 5})) << "no call, no write-only option";

  // Disabling option 2 alone leaves the rest streaming. `after` is keyed on byte 1, which is the
  // option for samples.
  toggle(sim, false, 37, 2, 1);
  std::map<uint8_t, int> after;
  for (int i = 0; i < 60; ++i) {
    auto p = sim.next();
    ASSERT_TRUE(p);
    ++after[(*p)[1]];
  }
  EXPECT_EQ(after.count(2), 0u);
  EXPECT_GT(after[1], 0);

  // 0xFF for command, option and index disables everything, so the count is back to 0 and nothing
  // more arrives.
  toggle(sim, false, 0xFF, 0xFF, 0xFF);
  EXPECT_EQ(streaming(sim), 0);
  EXPECT_TRUE(sim.quiet());
}

TEST_F(SimStreams, EnablesTheDeviceCannotHonourAreErrorReplies) {
  // With this switch, enabling option 2 answers 5, and so does the option wildcard that covers it.
  // Error replies set 0x80 in byte 2 and carry only the code.
  RawSim sim({"--device", device(), "--stream-refuse", "37.*.2=5"});
  const auto e = [](aErr err) { return static_cast<uint8_t>(err); };
  struct Case {
    const char* what;
    Bytes request, answer;
  };
  const Case cases[] = {
      {"option not held", control(1, 37, 9, 1), {0x5D, 0xC1, 0x80, e(aErrInvalidOption)}},
      {"a call cannot stream", control(1, 37, 6, 1), {0x5D, 0xC1, 0x80, e(aErrInvalidOption)}},
      {"a write-only option cannot stream", control(1, 37, 7, 1), {0x5D, 0xC1, 0x80, e(aErrInvalidOption)}},
      {"another module", control(1, 37, 1, 1, 8), {0x5D, 0xC1, 0x80, e(aErrParam)}},
      {"value too short", {0x5D, 0x81, 0x20, 6, 37, 1}, {0x5D, 0xC1, 0x80, e(aErrSize)}},
      {"refused by the switch", control(1, 37, 2, 1), {0x5D, 0xC1, 0x80, 5}},
      {"a wildcard the switch covers", control(1, 37, 0xFF, 1), {0x5D, 0xC1, 0x80, 5}},
      {"get of an option other than 1", {0x5D, 0x42, 0x20}, {0x5D, 0x02, 0x80, e(aErrInvalidOption)}},
  };
  for (const Case& c : cases) {
    sim.send(c.request);
    EXPECT_EQ(reply(sim), std::optional<Bytes>(c.answer)) << c.what;
  }
  EXPECT_EQ(streaming(sim), 0) << "nothing was enabled";
  EXPECT_TRUE(sim.quiet());
  // The refusals left nothing enabled, and option 1 can still be enabled and streams.
  toggle(sim, true, 37, 1, 1);  // other options still stream
  EXPECT_EQ(samplesOf(sim, 1, 1).size(), 1u);
}

// Rate 0 with "count" on. The entity has no index, so it is enabled at index 0. reply() keeps the
// samples that arrive before the acknowledgement, so the count starts with the first sample.
TEST_F(SimStreams, CountModeAsFastAsTheLinkTakesThemLosesNoSample) {
  cltest::writeFile(dir_ / "count.json", R"({"streaming": {"rate": 0, "count": true},
    "entities": [{"command": 37, "options": [{"option": 2, "form": "u16", "value": 65000}]}]})");
  RawSim sim({"--device", dir_ / "count.json"});
  sim.send(control(1, 37, 2, 0));
  std::vector<Bytes> samples;
  ASSERT_TRUE(reply(sim, &samples));
  std::vector<Bytes> more = samplesOf(sim, 2, 1000);
  samples.insert(samples.end(), more.begin(), more.end());
  ASSERT_GE(samples.size(), 1000u);
  uint64_t lastTs = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Bytes& s = samples[i];
    // 15 bytes: a 4-byte head, an 8-byte timestamp, the value in bytes 12 and 13, and a last byte.
    ASSERT_EQ(s.size(), 15u);
    // The value starts at 65000 and rises by one per sample, wrapping at 65536: sample 536 carries
    // 0.
    EXPECT_EQ(s[12] << 8 | s[13], (65000 + i) % 65536) << "sample " << i;
    uint64_t ts = timestampAt(s, 4);
    // Timestamps must not go back; equal ones pass.
    EXPECT_GE(ts, lastTs);
    lastTs = ts;
  }
}

}  // namespace
