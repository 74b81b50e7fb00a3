// What the simulated device answers to store-slot (0x04) and factory-data (0x5E)
// requests, byte for byte, its fault switches, and the state file that keeps
// both across runs.
#include "RawSim.h"
#include "aError.h"

using simtest::Bytes;
using simtest::cat;
using simtest::e;
using simtest::RawSim;

namespace {

// Bytes from `from` up to but not including `to`, so range(25, 50) holds the 25 values 25..49 and
// range(5, 5) is empty.
Bytes range(uint8_t from, uint8_t to) {  // from .. to - 1
  Bytes out;
  for (unsigned i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// One request and the single reply it must get; `what` names the step in failure messages.
struct SlotStep {
  const char* what;
  Bytes request;
  Bytes reply;
};

// Sends each step's request on the same device in order, so later steps see the handles and slot
// contents that earlier ones left. Each request must bring exactly one reply equal to the expected
// bytes, and sim.quiet(30) must then hold, so an extra packet after the reply also fails the step.
void act(RawSim& sim, const std::vector<SlotStep>& steps) {
  for (const SlotStep& s : steps) {
    EXPECT_EQ(sim.exchange(s.request), std::vector<Bytes>{s.reply}) << s.what;
    EXPECT_TRUE(sim.quiet(30)) << s.what << ": more replies than expected";
  }
}

// Steps run in order on one device: handles and contents carry over.
TEST(SimSlots, HandlesReadWriteAndCloseSlots) {
  RawSim sim({"--device", simtest::allEntities()});
  // An error reply sets 0x80 on the second byte and appends the code after the echoed arguments.
  // Capacity 0x04,0x00 is 1024 big-endian, and size 0,60 is 60. Reads give at most 25 bytes, so 60
  // bytes come as 25, 25 and 10, and a fourth read meets aErrEOF. Handles count 1, 2, 3 within the
  // run. A write answers its 8-bit sum: 0xFF+0x02 = 0x101 answers 1. Slot 0 of store 1 takes 40
  // bytes, so a 16-byte write after 25 would reach 41 and is refused whole.
  act(sim, {
               {"capacity", {4, 1, 0, 0}, {4, 1, 0, 0, 0x04, 0x00}},
               {"size", {4, 2, 0, 0}, {4, 2, 0, 0, 0, 60}},
               {"a slot not held", {4, 2, 9, 9}, {4, 0x82, 9, 9, e(aErrIndexRange)}},
               {"request too short", {4, 1, 0}, {4, 0x81, 0, e(aErrSize)}},
               {"open for reading", {4, 3, 0, 0}, {4, 3, 0, 0, 1}},
               {"a slot opens once", {4, 3, 0, 0}, {4, 0x83, 0, 0, e(aErrBusy)}},
               {"read 25", {4, 6, 1}, cat({4, 6, 1}, range(0, 25))},
               {"read 25 more", {4, 6, 1}, cat({4, 6, 1}, range(25, 50))},
               {"read the rest", {4, 6, 1}, cat({4, 6, 1}, range(50, 60))},
               {"read past the end", {4, 6, 1}, {4, 0x86, 1, e(aErrEOF)}},
               {"write through a reading handle", {4, 7, 1, 5}, {4, 0x87, 1, e(aErrParam)}},
               {"close", {4, 8, 1}, {4, 8, 1, 0}},
               {"a closed handle", {4, 6, 1}, {4, 0x86, 1, e(aErrParam)}},
               {"open for writing", {4, 4, 0, 1}, {4, 4, 0, 1, 2}},
               {"write answers the 8-bit sum", {4, 7, 2, 1, 2, 3}, {4, 7, 2, 6}},
               {"the sum wraps", {4, 7, 2, 0xFF, 0x02}, {4, 7, 2, 1}},
               {"nothing is stored before the close", {4, 2, 0, 1}, {4, 2, 0, 1, 0, 0}},
               {"read through a writing handle", {4, 6, 2}, {4, 0x86, 2, e(aErrParam)}},
               {"close stores", {4, 8, 2}, {4, 8, 2, 0}},
               {"new size", {4, 2, 0, 1}, {4, 2, 0, 1, 0, 5}},
               {"open a small slot", {4, 4, 1, 0}, {4, 4, 1, 0, 3}},
               {"write 25 of 40", cat({4, 7, 3}, Bytes(25, 1)), {4, 7, 3, 25}},
               {"a write beyond the capacity", cat({4, 7, 3}, Bytes(16, 2)), {4, 0x87, 3, e(aErrOverrun)}},
               {"close keeps what fitted", {4, 8, 3}, {4, 8, 3, 0}},
               {"its size", {4, 2, 1, 0}, {4, 2, 1, 0, 0, 25}},
           });
  // The handle is taken from the fifth byte of the open reply rather than fixed. The slot holds
  // both writes of handle 2 joined, matching the stored size of 5.
  std::vector<Bytes> back = sim.exchange({4, 3, 0, 1});
  ASSERT_EQ(back.size(), 1u);
  ASSERT_EQ(back[0].size(), 5u);
  const std::vector<Bytes> expected{{4, 6, back[0][4], 1, 2, 3, 0xFF, 0x02}};
  EXPECT_EQ(sim.exchange({4, 6, back[0][4]}), expected);
}

// --slot-bad-sum 2 makes the second write on each handle answer the true sum plus one (31 for 30,
// 2 for 1), and the count starts again with every new handle. Store 0 slot 1 refuses both opens;
// those refusals use up no handle, so the next open still gets 1.
TEST(SimSlots, FaultSwitchesGiveAWrongSumAndASlotThatDoesNotOpen) {
  RawSim sim({"--device", simtest::allEntities(), "--slot-bad-sum", "2", "--slot-no-open", "0.1"});
  act(sim, {
               {"cannot be opened for writing", {4, 4, 0, 1}, {4, 0x84, 0, 1, e(aErrPermission)}},
               {"nor for reading", {4, 3, 0, 1}, {4, 0x83, 0, 1, e(aErrPermission)}},
               {"another slot opens", {4, 4, 0, 0}, {4, 4, 0, 0, 1}},
               {"first write", {4, 7, 1, 10, 20}, {4, 7, 1, 30}},
               {"second write: a wrong sum", {4, 7, 1, 10, 20}, {4, 7, 1, 31}},
               {"third write", {4, 7, 1, 10, 20}, {4, 7, 1, 30}},
               {"close", {4, 8, 1}, {4, 8, 1, 0}},
               {"the next handle's second write is wrong as well", {4, 4, 0, 0}, {4, 4, 0, 0, 2}},
               {"first", {4, 7, 2, 1}, {4, 7, 2, 1}},
               {"second", {4, 7, 2, 1}, {4, 7, 2, 2}},
           });
}

// The flag byte carries the selector in its low four bits: 0x40 starts a read, 0x00 continues it,
// 0x50 starts a write, 0x10 continues it, and 0x20 ends either one with a two-byte total. A read
// ends with a short chunk, or with an empty one when the data fills whole 26-byte chunks, as
// selector 3's 52 bytes do. An end with a wrong total still ends the transfer, because the end
// after it finds nothing going on.
TEST(SimFactoryData, ChunkedReadsAndWritesWithTheirEndRequest) {
  const std::string sel0 = "CoreLatch simulated device, made in a test run, lot 7";
  const Bytes text(sel0.begin(), sel0.end());
  // More than 52 bytes keeps the third read a short chunk that is not empty.
  ASSERT_GT(text.size(), 52u);
  RawSim sim({"--device", simtest::allEntities()});
  const Bytes written = range(100, 134);  // 34 bytes: 26 and 8
  act(sim, {
               {"first chunk", {0x5E, 0x40}, cat({0x5E, 0}, Bytes(text.begin(), text.begin() + 26))},
               {"second", {0x5E, 0x00}, cat({0x5E, 0}, Bytes(text.begin() + 26, text.begin() + 52))},
               {"the rest, not a full packet", {0x5E, 0x00}, cat({0x5E, 0}, Bytes(text.begin() + 52, text.end()))},
               {"end with the total", {0x5E, 0x20, 0, static_cast<uint8_t>(text.size())}, {0x5E, 0x00}},
               {"52 bytes: two full chunks", {0x5E, 0x43}, cat({0x5E, 3}, range(0, 26))},
               {"second full", {0x5E, 0x03}, cat({0x5E, 3}, range(26, 52))},
               {"then an empty one", {0x5E, 0x03}, {0x5E, 3}},
               {"an end with a wrong total", {0x5E, 0x20, 0, 51}, {0x5E, 0x80, e(aErrSize)}},
               {"an end with nothing going on", {0x5E, 0x20, 0, 0}, {0x5E, 0x80, e(aErrNotReady)}},
               {"a selector without data", {0x5E, 0x49}, {0x5E, 0x89, e(aErrNotFound)}},
               {"a next chunk without a first", {0x5E, 0x00}, {0x5E, 0x80, e(aErrNotReady)}},
               {"first write chunk", cat({0x5E, 0x55}, Bytes(written.begin(), written.begin() + 26)), {0x5E, 5}},
               {"next write chunk", cat({0x5E, 0x15}, Bytes(written.begin() + 26, written.end())), {0x5E, 5}},
               {"end of the write", {0x5E, 0x20, 0, 34}, {0x5E, 0x00}},
               {"reads back", {0x5E, 0x45}, cat({0x5E, 5}, Bytes(written.begin(), written.begin() + 26))},
               {"and the rest", {0x5E, 0x05}, cat({0x5E, 5}, Bytes(written.begin() + 26, written.end()))},
               {"end", {0x5E, 0x20, 0, 34}, {0x5E, 0x00}},
           });
}

// The state file sits under the serial in hex and only appears after a change. The write's sum is
// 97+98+99 = 294, which wraps to 38. At 2 bytes, the 0x59 chunk is the whole write of selector 9.
// After restart() handles count from 1 again.
TEST(SimStorage, TheStateFolderKeepsSlotsAndFactoryDataAcrossRuns) {
  cltest::TempDir dir;
  const std::string state = dir / "state", file = state + "/40F5849A/storage.json";
  RawSim sim({"--device", simtest::allEntities(), "--state", state});
  EXPECT_FALSE(cltest::pathExists(file)) << "nothing changed yet";
  act(sim, {
               {"open", {4, 4, 0, 1}, {4, 4, 0, 1, 1}},
               {"write", {4, 7, 1, 'a', 'b', 'c'}, {4, 7, 1, 'a' + 'b' + 'c' - 256}},
               {"close", {4, 8, 1}, {4, 8, 1, 0}},
               {"factory write", {0x5E, 0x59, 'x', 'y'}, {0x5E, 9}},
               {"end", {0x5E, 0x20, 0, 2}, {0x5E, 0}},
           });
  EXPECT_TRUE(cltest::pathExists(file)) << "written after each change";
  sim.restart();
  act(sim, {
               {"size kept", {4, 2, 0, 1}, {4, 2, 0, 1, 0, 3}},
               {"open", {4, 3, 0, 1}, {4, 3, 0, 1, 1}},
               {"contents kept", {4, 6, 1}, {4, 6, 1, 'a', 'b', 'c'}},
               {"untouched slots as described", {4, 2, 0, 0}, {4, 2, 0, 0, 0, 60}},
               {"factory data kept", {0x5E, 0x49}, {0x5E, 9, 'x', 'y'}},
           });

  // A state file that cannot be read stops the device before it could be overwritten.
  const std::string bad = "{\"slots\": [{\"store\": 0, \"slot\": 0}]}";
  // The slot entry lacks "capacity", so the program exits with status 1 and prints one line naming
  // the file and the entry's path. It leaves the file as it was.
  cltest::writeFile(file, bad);
  cltest::RunResult r =
      cltest::runProgram(cltest::binPath("corelatch-sim"), {"--tcp", "0", "--state", state}, {{}, {}, "", 10, ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corelatch-sim: " + file + ": slots[0]: needs \"capacity\"\n");
  EXPECT_EQ(cltest::readFile(file), bad);
}

// Every bad switch value must end the program with status 2 and a single stderr line that contains
// the switch's name.
TEST(SimStorage, BadSwitchValuesAreOneLineErrors) {
  const std::vector<std::vector<std::string>> cases{{"--stream-rate", "fast"},
                                                    {"--stream-refuse", "37.1=5"},
                                                    {"--stream-refuse", "37.1.2"},
                                                    {"--stream-refuse", "37.40.2=5"},
                                                    {"--slot-bad-sum", "0"},
                                                    {"--slot-no-open", "3"},
                                                    {"--state", ""}};
  for (auto args : cases) {
    // args is a copy, so putting "--tcp 0" in front leaves cases untouched and moves the switch to
    // args[2] and its value to args[3].
    args.insert(args.begin(), {"--tcp", "0"});
    cltest::RunResult r = cltest::runProgram(cltest::binPath("corelatch-sim"), args, {{}, {}, "", 10, ""});
    EXPECT_EQ(r.status, 2) << args[2] << " " << args[3];
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(args[2]), std::string::npos) << r.err;
  }
}

}  // namespace
