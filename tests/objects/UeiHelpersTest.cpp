// The UEI packet helpers on the packets that decide them.
#include <gtest/gtest.h>

#include <cstring>

#include "aUEI.h"

namespace {

// Builds a packet that passes the packet check, addressed to 6, whose dataSize is the list's
// length and whose data start with the listed bytes.
aPacket make(std::initializer_list<uint8_t> data) {
  aPacket p{};
  p.check = aPACKET_CHECK;
  p.address = 6;
  p.dataSize = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), p.data);
  return p;
}

// The rows expect a stream packet only for the seven-byte command 0x25 sample with option 0x04 and
// bit 0x40 of the third byte set. Setting 0x40 in the option, clearing it in the third byte or
// cutting the packet to four bytes each makes the answer false.
TEST(UeiHelpers, ClassifyPackets) {
  struct Case {
    const char* what;
    aPacket packet;
    bool ueiPayload, stream;
  } cases[] = {
      {"sample of command 37, option 4", make({0x25, 0x04, 0x42, 0, 0, 0, 7}), true, true},
      {"the same with a get flag", make({0x25, 0x44, 0x42, 0, 0, 0, 7}), true, false},
      {"the same without the stream bit", make({0x25, 0x04, 0x02, 0, 0, 0, 7}), true, false},
      {"four bytes only", make({0x25, 0x04, 0x42, 0}), true, false},
      {"upgrade command laid out as a set", make({0x5F, 0x8A, 0x20, 1, 2}), false, false},
      {"module query", make({0x49, 0xFF}), false, false},
      {"debug echo", make({0x17, 1, 2, 3, 4, 5}), false, false},
      {"heartbeat", make({0x00, 5}), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aUEI_isUEIPayload(&c.packet), c.ueiPayload) << c.what;
    EXPECT_EQ(aUEI_isNotUEIPayload(&c.packet), !c.ueiPayload) << c.what;
    EXPECT_EQ(aUEI_isStreamPacket(&c.packet), c.stream) << c.what;
  }
  // A null packet gets false from both payload helpers, so the two are each other's opposite only
  // for real packets.
  EXPECT_FALSE(aUEI_isUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

// Data byte 4 holds the sequence in its low seven bits and the continue flag in its top bit: 0x81
// gives sequence 1 with continue, and 0x7F gives 127 without.
TEST(UeiHelpers, BytesSequenceContinueAndFullPackets) {
  aPacket p = make({0x03, 0x20, 0x00, 'a', 0x81});
  EXPECT_EQ(aUEI_getBytesSequence(&p), 1);
  EXPECT_TRUE(aUEI_getBytesContinue(&p));
  p.data[4] = 0x7F;
  EXPECT_EQ(aUEI_getBytesSequence(&p), 127);
  EXPECT_FALSE(aUEI_getBytesContinue(&p));
  // A dataSize of 27 or 28 counts as a full packet; 26 does not.
  for (uint8_t size : {26, 27, 28}) {
    p.dataSize = size;
    EXPECT_EQ(aUEI_getBytesFullPacket(&p), size != 26) << int(size);
  }
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
}

// ModifyIntBuffer rewrites two big-endian words in place as native ones: the bytes 00 00 01 02
// become 0x102, which is 258.
TEST(UeiHelpers, BigEndianValues) {
  const uint8_t s[] = {0x12, 0x34};
  const uint8_t i[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(aUEI_RetrieveShort(s), 0x1234);
  EXPECT_EQ(aUEI_RetrieveInt(i), 0x12345678u);
  EXPECT_EQ(aUEI_RetrieveInt(nullptr), 0u);
  uint8_t buffer[] = {0, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFE};
  aUEI_ModifyIntBuffer(buffer, 2);
  uint32_t values[2];
  std::memcpy(values, buffer, sizeof values);
  EXPECT_EQ(values[0], 258u);
  EXPECT_EQ(values[1], 0xFFFFFFFEu);
}

}  // namespace
