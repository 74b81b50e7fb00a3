// Device-description files: what a good one makes the device answer, and the
// one-line error of a bad one.
#include "RawSim.h"

using simtest::be32;
using simtest::Bytes;
using simtest::cat;
using simtest::RawSim;

namespace {

// Each case writes its text to one reused path, or writes no file, and starts the simulator
// directly rather than through RawSim, which throws when it cannot connect. A case passes when the
// exit status is 1, standard output is empty, and standard error is one line that starts with
// "corelatch-sim: <path>: " and contains the case's text.
TEST(SimDescription, BadFilesAreOneLineErrorsWithExitStatus1) {
  struct Case {
    const char* text;  // nullptr: no file at all
    const char* says;
  };
  // The range cases sit one step past a form's limits (256 for u8, -129 for i8), and a u32list
  // size of 5 is one byte off whole 4-byte elements, so edge values must be refused and not let
  // through.
  const Case cases[] = {
      {nullptr, "cannot be read"},
      {"{\"entities\": [", "not JSON"},
      {"[]", "(top): must be an object"},
      {"{\"identity\": {\"colour\": 1}}", "identity: unknown key \"colour\""},
      {"{\"identity\": {\"module\": 7}}", "identity.module: must be even"},
      {"{\"identity\": {\"version\": \"1.2\"}}", "identity.version: not a version"},
      {"{\"entities\": [{\"class\": \"NoClass\", \"options\": []}]}", "entities[0].class: unknown class \"NoClass\""},
      {"{\"entities\": [{\"command\": 37, \"options\": [{\"option\": 1, \"form\": \"u9\"}]}]}",
       "entities[0].options[0].form: unknown form \"u9\""},
      {"{\"entities\": [{\"command\": 37, \"options\": [{\"option\": 1, \"form\": \"u8\", \"value\": 256}]}]}",
       "entities[0].options[0].value: out of range"},
      {"{\"entities\": [{\"command\": 37, \"options\": [{\"option\": 1, \"form\": \"i8\", \"value\": -129}]}]}",
       "entities[0].options[0].value: out of range"},
      {"{\"entities\": [{\"command\": 37, \"options\": [{\"option\": 64, \"form\": \"u8\"}]}]}",
       "entities[0].options[0].option: out of range"},
      {"{\"entities\": [{\"command\": 37, \"options\": [{\"option\": 1, \"form\": \"bytes\", \"subindex\": true}]}]}",
       "bytes values have no subindex"},
      {"{\"entities\": [{\"command\": 37, \"options\": [{\"option\": 1, \"form\": \"u32list\", \"value\": {\"size\": "
       "5}}]}]}",
       "size is not a multiple of 4"},
      {"{\"entities\": [{\"command\": 37, \"options\": [{\"option\": 1, \"form\": \"u8\"}, {\"option\": 1, \"form\": "
       "\"u16\"}]}]}",
       "option 37/0/1 is declared twice"},
      {"{\"entities\": [{\"class\": \"SystemClass\", \"options\": [{\"option\": 9, \"form\": \"u32\"}]}]}",
       "option 3/0/9 comes from \"identity\""},
      {"{\"i2c\": [{\"bus\": 0, \"targets\": [{\"address\": 9}]}]}", "i2c[0].targets[0].address: must be even"},
      {"{\"faults\": [{\"command\": 37, \"option\": 1, \"error\": 5, \"silent\": true}]}",
       "faults[0]: needs exactly one of"},
  };
  cltest::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "d.json";
    // The previous case's file is removed so that a case with no text finds no file at all.
    std::remove(path.c_str());
    if (c.text) cltest::writeFile(path, c.text);
    cltest::RunResult r =
        cltest::runProgram(cltest::binPath("corelatch-sim"), {"--tcp", "0", "--device", path}, {{}, {}, "", 10, ""});
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    // Counting newlines pins the message to exactly one line, and rfind at position 0 checks that
    // the message starts with the prefix.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("corelatch-sim: " + path + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Identity, entity forms and values of a description as the device answers
// them; identity switches on the command line override the file.
TEST(SimDescription, TheDeviceAnswersWhatItsFileSays) {
  cltest::TempDir dir;
  // The text opens with a // line, so the loader must skip comments before the JSON object.
  cltest::writeFile(dir / "d.json", R"(// comments are allowed
    {"identity": {"serial": "12AB34CD", "model": 4, "version": "2.16.1", "build": 77, "name": "bench",
                  "features": "0x80000000"},
     "entities": [
       {"class": "TimerClass", "indices": [1, 3], "subclass": 2, "group": 9, "options": [
          {"option": 1, "form": "i16", "value": -300, "access": "r"},
          {"option": 2, "form": "u8", "subindex": 4, "value": 5, "values": {"2": 7}},
          {"option": 3, "form": "bytes", "value": [104, 105], "max": 3},
          {"option": 4, "form": "bytes", "value": {"size": 30}}]},
       {"command": 79, "index": 0, "options": []}]})");
  // The model switch gives 9 where the file says 4, and the second step expects 9.
  RawSim sim({"--device", dir / "d.json", "--model", "9"});
  // Option 1 of index 3 answers -300 as its two's complement bytes 0xFE 0xD4. Subindex 2 takes 7
  // from "values", subindex 3 keeps the default 5, and subindex 4 lies past the four declared. The
  // bytes value "hi" ends in 0x00, the sequence byte of a one-packet run, and a four-byte set over
  // "max": 3 is refused. The entity count 3 counts the two TimerClass indices together with the
  // index-0 entity of command 79 (0x4F).
  const std::vector<std::pair<Bytes, Bytes>> steps{
      {{0x03, 0x49, 0x20}, cat({0x03, 0x09, 0x00}, be32(0x12AB34CD))},
      {{0x03, 0x48, 0x20}, {0x03, 0x08, 0x00, 9}},
      {{0x03, 0x47, 0x20}, cat({0x03, 0x07, 0x00}, be32(0x2F021001))},
      {{0x03, 0x6B, 0x20}, cat({0x03, 0x2B, 0x00}, be32(77))},
      {{0x03, 0x6D, 0x20}, cat({0x03, 0x2D, 0x00}, be32(0x80000000))},
      {{0x03, 0x60, 0x20}, {0x03, 0x20, 0x00, 'b', 'e', 'n', 'c', 'h', 0x00}},
      {{0x4F, 0x41, 0x23}, {0x4F, 0x01, 0x03, 0xFE, 0xD4}},
      {{0x4F, 0x42, 0x21, 2}, {0x4F, 0x02, 0x01, 7}},
      {{0x4F, 0x42, 0x21, 3}, {0x4F, 0x02, 0x01, 5}},
      {{0x4F, 0x42, 0x21, 4}, {0x4F, 0x02, 0x81, 26}},
      {{0x4F, 0x43, 0x21}, {0x4F, 0x03, 0x01, 'h', 'i', 0x00}},
      {{0x4F, 0x83, 0x21, 1, 2, 3, 4, 0x00}, {0x4F, 0xC3, 0x81, 14}},
      {{0x4F, 0x41, 0x22}, {0x4F, 0x01, 0x82, 26}},
      {{0x4F, 0x41, 0x20}, {0x4F, 0x01, 0x80, 29}},
      {{0x49, 0x04, 0x4F}, {0x49, 0x04, 0x4F, 3}},
      {{0x49, 0x05, 0x4F, 2}, {0x49, 0x05, 0x4F, 2, 2}},
      {{0x49, 0x06, 0x4F, 2}, {0x49, 0x06, 0x4F, 2, 9}},
      {{0x49, 0x06, 0x4F, 0}, {0x49, 0x06, 0x4F, 0, 0}},
      {{0x49, 0xFF}, {0x49, 0xFF, 0, 0, 0, 77}},
  };
  // exchange waits for one reply per step, so a missing reply shows as an empty vector and the
  // later steps still run.
  for (const auto& [request, reply] : steps) EXPECT_EQ(sim.exchange(request), std::vector<Bytes>{reply});
  // The 30-byte value arrives in two packets, so it is read by hand and each packet's sequence
  // byte is checked.
  sim.send({0x4F, 0x44, 0x21});
  Bytes pattern;
  for (int k = 0; k < 2; ++k) {
    auto p = sim.next();
    ASSERT_TRUE(p);
    // The first packet ends in 0x80 (sequence 0, more to come) and the second in 0x01 (sequence 1,
    // last).
    EXPECT_EQ(p->back(), k == 0 ? 0x80 : 0x01);
    // The three header bytes and the trailing sequence byte are cut off, which leaves only value
    // bytes.
    pattern.insert(pattern.end(), p->begin() + 3, p->end() - 1);
  }
  // A value given only by "size" is expected to hold the ascending pattern 0, 1, … 29.
  Bytes expected(30);
  for (uint8_t i = 0; i < 30; ++i) expected[i] = i;
  EXPECT_EQ(pattern, expected);
}

// Without a description the device holds the system entity only, and the
// sample description in the tree loads.
TEST(SimDescription, BuiltInDeviceHoldsTheSystemEntity) {
  // Without --device the device is the built-in one, and the later steps set the name and option 2
  // and read them back.
  RawSim sim({"--name", "x"});
  const std::vector<std::pair<Bytes, Bytes>> steps{
      {{0x49, 0x04, 0x03}, {0x49, 0x04, 0x03, 1}},
      {{0x25, 0x45, 0x20}, {0x25, 0x05, 0x80, 28}},
      {{0x08, 0, 0x09, 1, 0}, {0x08, 0, 0x09, 0, 0x80 | 26}},
      {{0x03, 0xA0, 0x20, 'n', 'e', 'w', 0x00}, {0x03, 0xE0, 0x00}},
      {{0x03, 0x60, 0x20}, {0x03, 0x20, 0x00, 'n', 'e', 'w', 0x00}},
      {{0x03, 0x82, 0x20, 0x10}, {0x03, 0xC2, 0x00, 0x10}},
      {{0x03, 0x42, 0x20}, {0x03, 0x02, 0x00, 0x10}},
  };
  for (const auto& [request, reply] : steps) EXPECT_EQ(sim.exchange(request), std::vector<Bytes>{reply});
  // A second simulator process with its own connection runs beside the first until the test ends.
  RawSim sample({"--device", simtest::allEntities()});
  const std::vector<Bytes> year{{0x53, 0x01, 0x00, 0x00, 0x01}};
  EXPECT_EQ(sample.exchange({0x53, 0x41, 0x20}), year);
}

}  // namespace
