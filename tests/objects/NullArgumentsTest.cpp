// The object interface's static helpers are handed packets and outputs by any
// caller: a null one is answered (an error, 0 or "not taken"), never followed.
#include <gtest/gtest.h>

#include "CoreLatch.h"

using namespace CoreLatch;

namespace {

aPacket runPacket() {
  // The module 6, command 0x03 and option 0x20 set in the test's filter state match this packet.
  // When nothing is null, the filter copies one byte from it, 'a'.
  aPacket p{};
  p.check = aPACKET_CHECK;
  p.address = 6;
  p.dataSize = 5;
  const uint8_t data[] = {0x03, 0x20, 0x00, 'a', 0x00};
  std::copy(data, data + 5, p.data);
  return p;
}

TEST(NullArguments, BytesFilterTakesNothingWithoutAPacketOrAState) {
  aPacket p = runPacket();
  unsigned char buffer[8] = {};
  unsigned int count = 0;
  ueiBytesState s{};
  s.header.module = 6;
  s.header.command = 0x03;
  s.header.option = 0x20;
  s.write = buffer;
  s.capacity = sizeof buffer;
  s.count = &count;
  uei* state = &s.header;
  // A null packet, a null state or both give 0.
  EXPECT_EQ(EntityClass::sUEIBytesFilter(nullptr, state), 0);
  EXPECT_EQ(EntityClass::sUEIBytesFilter(&p, nullptr), 0);
  EXPECT_EQ(EntityClass::sUEIBytesFilter(nullptr, nullptr), 0);
  // count and write are each nulled in turn while the rest of the state stays whole. count stays 0
  // through every refusal.
  s.count = nullptr;
  EXPECT_EQ(EntityClass::sUEIBytesFilter(&p, state), 0) << "no count to keep";
  s.count = &count;
  s.write = nullptr;
  EXPECT_EQ(EntityClass::sUEIBytesFilter(&p, state), 0) << "nowhere to write";
  EXPECT_EQ(count, 0u);
  // The same state whole takes the packet: the refusals above were the nulls'.
  s.write = buffer;
  EXPECT_EQ(EntityClass::sUEIBytesFilter(&p, state), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_FALSE(s.more);
}

TEST(NullArguments, PacketHelpersAnswerWithoutAPacket) {
  EXPECT_EQ(EntityClass::getUEIBytesSequence(nullptr), 0);
  EXPECT_FALSE(EntityClass::getUEIBytesContinue(nullptr));
  EXPECT_FALSE(Link::isStreamPacket(nullptr));
  EXPECT_FALSE(Link::isStreamSample(nullptr));
  // kind is preset to INT so that its reset to NONE on a null packet shows. A null kind pointer is
  // also answered with false.
  Link::STREAM_PACKET kind = Link::STREAM_PACKET_INT;
  EXPECT_FALSE(Link::getStreamPacketType(nullptr, &kind));
  EXPECT_EQ(kind, Link::STREAM_PACKET_NONE);
  EXPECT_FALSE(Link::getStreamPacketType(nullptr, nullptr));
  uint64_t timestamp = 0;
  unsigned int value = 0;
  unsigned char subindex = 0;
  EXPECT_EQ(Link::getStreamSample(nullptr, &timestamp, &value, &subindex), aErrPacket);
  EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), aErrPacket);
  // Null outputs are skipped. With only upper given, it receives the high 32 bits of
  // 0x0102030405060708, which are 0x01020304.
  Link::getTimestampParts(0x0102030405060708ull, nullptr, nullptr);
  unsigned int upper = 0;
  Link::getTimestampParts(0x0102030405060708ull, &upper, nullptr);
  EXPECT_EQ(upper, 0x01020304u);
  // The flat helpers the statics stand on.
  EXPECT_FALSE(aUEI_isUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
  EXPECT_EQ(aUEI_RetrieveShort(nullptr), 0);
  // Passes if the call returns on a null buffer.
  aUEI_ModifyIntBuffer(nullptr, 4);
}

TEST(NullArguments, PowerDeliveryAttributesNeedTheirOutputs) {
  unsigned char partner = 0, role = 0, rule = 0;
  EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(nullptr, 0, 1, 0), aErrParam);
  const struct {
    unsigned char *partner, *role, *rule;
  } outs[] = {{nullptr, &role, &rule}, {&partner, nullptr, &rule}, {&partner, &role, nullptr}};
  // Each of the three outputs is nulled alone and refused with aErrParam. With all three given,
  // 0xC5 unpacks to partner 1, role 2 and rule 5.
  for (const auto& o : outs)
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, o.partner, o.role, o.rule), aErrParam);
  ASSERT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, &partner, &role, &rule), aErrNone);
  EXPECT_EQ(partner, 1);
  EXPECT_EQ(role, 2);
  EXPECT_EQ(rule, 5);
}

}  // namespace
