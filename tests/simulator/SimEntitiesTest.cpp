// What the simulated device answers to entity requests, byte for byte, with the
// sample device that holds every entity class.
#include "RawSim.h"
#include "aError.h"

using simtest::be32;
using simtest::Bytes;
using simtest::cat;
using simtest::e;
using simtest::RawSim;

namespace {

// One request and every reply it should bring. The size of replies tells exchange how many to wait
// for, so an empty list sends the request and waits for nothing.
struct Step {
  const char* what;
  Bytes request;
  std::vector<Bytes> replies;
};

// A 50 ms quiet check follows each step and catches replies beyond the expected count. A step with
// no replies therefore passes only if nothing arrives in those 50 ms.
void run(RawSim& sim, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    EXPECT_EQ(sim.exchange(s.request, s.replies.size()), s.replies) << s.what;
    EXPECT_TRUE(sim.quiet(50)) << s.what << ": more replies than expected";
  }
}

// Steps run in order on one device: later ones see what earlier sets stored.
TEST(SimEntities, GetSetCallAndErrorRepliesOfEveryForm) {
  // Every step runs on one device opened with the sample description.
  RawSim sim({"--device", simtest::allEntities()});
  run(sim,
      {
          {"get u8", {0x25, 0x45, 0x22}, {{0x25, 0x05, 0x02, 5}}},
          {"get i32 travels as its two's complement", {0x25, 0x41, 0x22}, {{0x25, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFE}}},
          {"get u32", {0x25, 0x54, 0x20}, {cat({0x25, 0x14, 0x00}, be32(20))}},
          {"get with a subindex", {0x12, 0x47, 0x23, 0x03}, {{0x12, 0x07, 0x03, 0xFF, 0xFF, 0xFF, 0xF9}}},
          {"set u16 is acknowledged with its value", {0x1E, 0x82, 0x21, 0x12, 0x34}, {{0x1E, 0xC2, 0x01, 0x12, 0x34}}},
          {"the set value reads back", {0x1E, 0x42, 0x21}, {{0x1E, 0x02, 0x01, 0x12, 0x34}}},
          {"another index keeps its own value", {0x1E, 0x42, 0x20}, {{0x1E, 0x02, 0x00, 0x00, 0x02}}},
          {"set of one subindex", cat({0x24, 0x81, 0x20, 0xC5}, be32(9)), {cat({0x24, 0xC1, 0x00}, be32(9))}},
          {"that subindex reads back", {0x24, 0x41, 0x20, 0xC5}, {cat({0x24, 0x01, 0x00}, be32(9))}},
          {"other subindexes keep the initial value",
           {0x24, 0x41, 0x20, 0x45},
           {cat({0x24, 0x01, 0x00}, be32(0x1912C))}},
          {"call", {0x03, 0x8B, 0x20}, {{0x03, 0xCB, 0x00}}},
          {"a call with a value", {0x03, 0x8B, 0x20, 0x01}, {{0x03, 0xCB, 0x80, e(aErrSize)}}},
          {"set-only action", {0x12, 0x81, 0x20, 0x03}, {{0x12, 0xC1, 0x00, 0x03}}},
          {"get of a set-only option", {0x12, 0x41, 0x20}, {{0x12, 0x01, 0x80, e(aErrPermission)}}},
          {"set of a get-only option", {0x25, 0x81, 0x22, 0, 0, 0, 1}, {{0x25, 0xC1, 0x82, e(aErrPermission)}}},
          {"set with too few value bytes", {0x1E, 0x82, 0x20, 0x12}, {{0x1E, 0xC2, 0x80, e(aErrSize)}}},
          {"get without the subindex", {0x12, 0x47, 0x23}, {{0x12, 0x07, 0x83, e(aErrSize)}}},
          {"option not held", {0x25, 0x7F, 0x20}, {{0x25, 0x3F, 0x80, e(aErrInvalidOption)}}},
          {"index not held", {0x25, 0x45, 0x29}, {{0x25, 0x05, 0x89, e(aErrIndexRange)}}},
          {"class not held", {0x60, 0x81, 0x20, 1}, {{0x60, 0xC1, 0x80, e(aErrInvalidEntity)}}},
          {"an application reports its result after the acknowledgement",
           cat({0x05, 0x81, 0x20}, be32(7)),
           {cat({0x05, 0xC1, 0x00}, be32(7)), cat({0x05, 0x02, 0x00}, be32(7))}},
          {"identity option from the description", {0x03, 0x49, 0x20}, {cat({0x03, 0x09, 0x00}, be32(0x40F5849A))}},
      });
  // These bytes match the reply to the first step. The device must drop them, and quiet waits its
  // default 300 ms.
  sim.send({0x25, 0x05, 0x02, 1});
  EXPECT_TRUE(sim.quiet()) << "a reply-shaped packet is no request";
}

// Sets a bytes value in 24-byte packets and reads it back: sizes at the packet
// boundaries and past the 128 packets a 7-bit sequence counts.
TEST(SimEntities, BytesValuesTravelInSequencedRunsBothWays) {
  // One device keeps the value across sizes, and each size overwrites the one before.
  RawSim sim({"--device", simtest::allEntities()});
  // Size 0 still takes one packet that holds only the sequence byte. 24 fills exactly one packet,
  // 25 needs two, 1000 needs 42, and 3100 needs 130, which passes the 128 sequence numbers so the
  // counter wraps.
  for (size_t size : {0u, 24u, 25u, 1000u, 3100u}) {
    SCOPED_TRACE(size);
    Bytes value(size);
    // The pattern depends on the size, so a read that returned the previous size's bytes would not
    // match.
    for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(i * 7 + size);
    // Rounds up to whole 24-byte packets: 25 bytes give (25 + 23) / 24 = 2.
    const size_t packets = size ? (size + 23) / 24 : 1;
    for (size_t k = 0; k < packets; ++k) {
      Bytes p{0x25, 0x9B, 0x21};
      // Packet k holds bytes k*24 up to the smaller of the size and k*24 + 24, so the last packet
      // may be short.
      p.insert(p.end(), value.begin() + static_cast<long>(k * 24),
               value.begin() + static_cast<long>(std::min(size, k * 24 + 24)));
      // The low seven bits carry k modulo 128, and 0x80 marks every packet but the last. With 3100
      // bytes, packet 128 carries 0x80 again and the last, packet 129, carries 0x01.
      p.push_back(static_cast<uint8_t>((k % 128) | (k + 1 < packets ? 0x80 : 0)));
      sim.send(p);
    }
    // No packet before the last may be answered, because an early reply would be read here instead
    // of the acknowledgement.
    EXPECT_EQ(sim.next(), (Bytes{0x25, 0xDB, 0x01})) << "one acknowledgement after the last packet";
    sim.send({0x25, 0x5B, 0x21});
    Bytes back;
    for (size_t k = 0; k < packets; ++k) {
      auto p = sim.next();
      ASSERT_TRUE(p) << "packet " << k;
      // Three header bytes plus the sequence byte are the least a packet holds, which keeps the
      // slicing below in range.
      ASSERT_GE(p->size(), 4u);
      EXPECT_EQ(Bytes(p->begin(), p->begin() + 3), (Bytes{0x25, 0x1B, 0x01}));
      // The read-back run must follow the same numbering as the run that was sent.
      EXPECT_EQ(p->back(), static_cast<uint8_t>((k % 128) | (k + 1 < packets ? 0x80 : 0))) << "packet " << k;
      back.insert(back.end(), p->begin() + 3, p->end() - 1);
    }
    EXPECT_EQ(back, value);
    // The run ends after exactly the counted packets.
    EXPECT_TRUE(sim.quiet(50));
  }
}

// A run that breaks its numbering gets no answer until the packet without the 0x80 flag, and then
// gets one error. A list refuses a partial element and keeps its old value.
TEST(SimEntities, BadBytesRunsAnswerOneErrorAtTheirEnd) {
  RawSim sim({"--device", simtest::allEntities()});
  // The second packet claims sequence 2: the run is refused when it ends.
  sim.send(cat(cat({0x25, 0x9B, 0x20}, Bytes(24, 1)), {0x80}));
  // 0x82 keeps the more-to-come flag but numbers the packet 2 where 1 is due.
  sim.send(cat(cat({0x25, 0x9B, 0x20}, Bytes(24, 2)), {0x82}));
  // Nothing is answered mid-run, not even the packet that is out of sequence.
  EXPECT_TRUE(sim.quiet(100));
  // A closing packet, sequence 3 without 0x80, ends the run and brings the single error.
  sim.send({0x25, 0x9B, 0x20, 9, 0x03});
  EXPECT_EQ(sim.next(), (Bytes{0x25, 0xDB, 0x80, e(aErrPacket)}));
  // A list of 32-bit elements takes whole elements only.
  sim.send({0x26, 0x86, 0x20, 1, 2, 3, 4, 5, 6, 0x00});
  EXPECT_EQ(sim.next(), (Bytes{0x26, 0xC6, 0x80, e(aErrSize)}));
  // The read-back holds the sample's initial twelve bytes followed by the sequence byte 0x00.
  EXPECT_EQ(sim.exchange({0x26, 0x46, 0x20}),
            (std::vector<Bytes>{{0x26, 0x06, 0x00, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0x00}}))
      << "the refused set changed nothing";
}

// The steps depend on their order, since each one reads what the step before stored or cleared.
TEST(SimEntities, EntityStoreSavesLoadsAndResetsOneEntity) {
  RawSim sim({"--device", simtest::allEntities()});
  // The entity reference that the store operations take. Its last two bytes repeat the command
  // byte 0x1E and index 1 of the set requests, and 9 in the last place names an entity the device
  // lacks.
  const Bytes analog1{0x00, 0x00, 0x1E, 0x01};
  run(sim,
      {
          {"set", {0x1E, 0x81, 0x21, 0x55}, {{0x1E, 0xC1, 0x01, 0x55}}},
          {"save", cat({0x5C, 0x80, 0x20}, analog1), {cat({0x5C, 0xC0, 0x00}, analog1)}},
          {"set again", {0x1E, 0x81, 0x21, 0x66}, {{0x1E, 0xC1, 0x01, 0x66}}},
          {"load", cat({0x5C, 0x82, 0x20}, analog1), {cat({0x5C, 0xC2, 0x00}, analog1)}},
          {"the saved value is back", {0x1E, 0x41, 0x21}, {{0x1E, 0x01, 0x01, 0x55}}},
          {"factory reset", cat({0x5C, 0x81, 0x20}, analog1), {cat({0x5C, 0xC1, 0x00}, analog1)}},
          {"the initial value is back", {0x1E, 0x41, 0x21}, {{0x1E, 0x01, 0x01, 0x01}}},
          {"a load after the reset finds nothing saved",
           cat({0x5C, 0x82, 0x20}, analog1),
           {cat({0x5C, 0xC2, 0x00}, analog1)}},
          {"still the initial value", {0x1E, 0x41, 0x21}, {{0x1E, 0x01, 0x01, 0x01}}},
          {"an entity the device lacks",
           {0x5C, 0x80, 0x20, 0, 0, 0x1E, 0x09},
           {{0x5C, 0xC0, 0x80, e(aErrInvalidEntity)}}},
          {"an unknown store operation", cat({0x5C, 0x83, 0x20}, analog1), {{0x5C, 0xC3, 0x80, e(aErrInvalidOption)}}},
      });
}

TEST(SimEntities, ModuleQueriesAnswerFromTheDescription) {
  // The build switch gives 0x01020304, which the build query answers as 1, 2, 3, 4, most
  // significant first.
  RawSim sim({"--device", simtest::allEntities(), "--build", "0x01020304"});
  run(sim, {
               {"build", {0x49, 0xFF}, {{0x49, 0xFF, 1, 2, 3, 4}}},
               {"entities of a class", {0x49, 0x04, 0x25}, {{0x49, 0x04, 0x25, 4}}},
               {"I2C buses count as entities", {0x49, 0x04, 0x08}, {{0x49, 0x04, 0x08, 1}}},
               {"a class the device lacks", {0x49, 0x04, 0x60}, {{0x49, 0x04, 0x60, 0}}},
               {"UEI that can be set", {0x49, 0x01, 0x25, 0x05, 0x00, 0x80}, {{0x49, 0x01, 0x25, 0x05, 0x00, 0}}},
               {"UEI that cannot be set",
                {0x49, 0x01, 0x25, 0x01, 0x00, 0x80},
                {{0x49, 0x01, 0x25, 0x01, 0x00, e(aErrPermission)}}},
               {"UEI not held",
                {0x49, 0x01, 0x25, 0x3F, 0x00, 0x40},
                {{0x49, 0x01, 0x25, 0x3F, 0x00, e(aErrInvalidOption)}}},
               {"debug echo", {0x17, 1, 2, 3}, {{0x17, 1, 2, 3}}},
           });
}

TEST(SimEntities, I2cTransfersReachTheTargetsOnTheBus) {
  RawSim sim({"--device", simtest::allEntities()});
  // A failed transfer's status byte is 0x80 with the error code OR'd in, and a transfer that works
  // answers 0.
  auto status = [](aErr err) { return static_cast<uint8_t>(0x80 | err); };
  // Requests give bus 0, the target address, a byte count and a speed. Reads go to 0x09, one above
  // the write address 0x08, and so see what the write stored. A count of 3 with one data byte, a
  // 24-byte read and speed 4 are all refused.
  run(sim, {
               {"read what the target holds", {0x08, 0, 0x09, 6, 3}, {{0x08, 0, 0x09, 6, 0, 1, 2, 3, 4, 0, 0}}},
               {"write", {0x08, 0, 0x08, 2, 3, 0xAA, 0xBB}, {{0x08, 0, 0x08, 0, 0}}},
               {"the write reads back", {0x08, 0, 0x09, 2, 3}, {{0x08, 0, 0x09, 2, 0, 0xAA, 0xBB}}},
               {"a write of two zero bytes probes a module", {0x08, 0, 0x0A, 2, 3, 0, 0}, {{0x08, 0, 0x0A, 0, 0}}},
               {"nobody at the address", {0x08, 0, 0x0C, 2, 3, 0, 0}, {{0x08, 0, 0x0C, 0, status(aErrNotFound)}}},
               {"a read of nobody", {0x08, 0, 0x0D, 2, 3}, {{0x08, 0, 0x0D, 0, status(aErrNotFound)}}},
               {"a bus the device lacks", {0x08, 1, 0x09, 2, 3}, {{0x08, 1, 0x09, 0, status(aErrIndexRange)}}},
               {"a read longer than a reply holds", {0x08, 0, 0x09, 24, 3}, {{0x08, 0, 0x09, 0, status(aErrSize)}}},
               {"a speed above 3", {0x08, 0, 0x09, 2, 4}, {{0x08, 0, 0x09, 0, status(aErrParam)}}},
               {"a write whose length is not its byte count",
                {0x08, 0, 0x08, 3, 3, 1},
                {{0x08, 0, 0x08, 0, status(aErrSize)}}},
               {"pull-ups", {0x08, 0, 0x01, 1}, {{0x08, 0, 0x01, 1, 0}}},
           });
}

// Fault switches of the command line: an error reply, no reply, a reply of the
// wrong size, each only for the option named.
TEST(SimEntities, FaultSwitchesChangeTheAnswersOfOneOption) {
  // "37.2.4=29" makes option 4 of index 2 of command 37 (0x25) answer error 29, which shows as
  // 0x1D. "37.*.5" silences option 5 on every index. "0x25.0.20=6", written in hex, cuts option 20
  // of index 0 to six reply bytes: three of header and three of the four value bytes.
  RawSim sim({"--device", simtest::allEntities(), "--uei-error", "37.2.4=29", "--uei-silent", "37.*.5", "--uei-size",
              "0x25.0.20=6"});
  run(sim, {
               {"error reply", {0x25, 0x44, 0x22}, {{0x25, 0x04, 0x82, 0x1D}}},
               {"error reply to a set", {0x25, 0x84, 0x22, 0, 0, 0, 1}, {{0x25, 0xC4, 0x82, 0x1D}}},
               {"the same option of another index answers",
                {0x25, 0x44, 0x21},
                {{0x25, 0x04, 0x01, 0xFF, 0xFF, 0xFF, 0xFC}}},
               {"silent on every index", {0x25, 0x45, 0x20}, {}},
               {"silent on every index", {0x25, 0x85, 0x23, 1}, {}},
               {"a cut reply", {0x25, 0x54, 0x20}, {{0x25, 0x14, 0x00, 0, 0, 0}}},
               {"the cut applies to index 0 only", {0x25, 0x54, 0x21}, {cat({0x25, 0x14, 0x01}, be32(20))}},
           });
}

// Faults in the description: a limited number of times and one direction.
TEST(SimEntities, DescriptionFaultsCountAndChooseTheirDirection) {
  cltest::TempDir dir;
  // The first fault fails two sets of option 5 with error 6 and leaves gets alone. The second,
  // named by command 32 (0x20), pads one get with zeros to eight bytes and leaves sets alone, so
  // all three set replies stay unpadded.
  cltest::writeFile(dir / "d.json", R"({
    "entities": [{"class": "RailClass", "options": [{"option": 5, "form": "u8", "value": 1}]}],
    "faults": [{"class": "RailClass", "index": 0, "option": 5, "error": 6, "on": "set", "times": 2},
               {"command": 32, "option": 5, "size": 8, "on": "get", "times": 1}]})");
  RawSim sim({"--device", dir / "d.json"});
  // The value 2 stored by the third set is what both gets read.
  run(sim, {
               {"first set fails", {0x20, 0x85, 0x20, 2}, {{0x20, 0xC5, 0x80, 6}}},
               {"second set fails", {0x20, 0x85, 0x20, 2}, {{0x20, 0xC5, 0x80, 6}}},
               {"third set goes through", {0x20, 0x85, 0x20, 2}, {{0x20, 0xC5, 0x00, 2}}},
               {"first get is padded", {0x20, 0x45, 0x20}, {{0x20, 0x05, 0x00, 2, 0, 0, 0, 0}}},
               {"second get is whole", {0x20, 0x45, 0x20}, {{0x20, 0x05, 0x00, 2}}},
           });
}

}  // namespace
