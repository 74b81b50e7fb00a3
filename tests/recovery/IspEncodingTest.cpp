// The parts of the ISP dialogue that need no port: data line encoding, group
// checksums, return codes and their names, reply words, rates and sectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery/NXPSerialClient.h"

namespace {

// The buffer holds a full line plus the terminator; the check on the returned count shows that
// uuencodeLine writes a terminated string and returns its length without the terminator.
std::string encode(const std::vector<uint8_t>& bytes) {
  char out[nxpisp::kMaxLineLength + 1];
  size_t n = nxpisp::uuencodeLine(bytes.data(), bytes.size(), out);
  EXPECT_EQ(n, std::string(out).size());
  return out;
}

// The first character is the byte count plus 32, so three bytes give '#'. Each later character
// holds six bits plus 32. For example, 0xFF splits into 111111 and 110000, which become '_' and
// 'P'.
TEST(IspEncoding, DataLines) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string line;
  } cases[] = {
      {{0, 0, 0}, "#````"},         // zero is "`", never a space
      {{'C', 'a', 't'}, "#0V%T"},   // the classic example
      {{1, 2, 3, 4}, "$`0(#!```"},  // padded with zero bits at the end
      {{0xFF}, "!_P``"},            // 111111 110000 000000 000000
      {{0xFF, 0xFF, 0xFF}, "#____"},
      {{0x10, 0x20}, "\"$\"``"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.bytes), c.line);
}

// 45 bytes make 15 groups of three, and each group becomes four characters, so the line is 60
// characters plus the count character.
TEST(IspEncoding, FullLineIsSixtyOneCharacters) {
  std::vector<uint8_t> bytes(45);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 5);
  std::string line = encode(bytes);
  ASSERT_EQ(line.size(), 61u);
  EXPECT_EQ(line[0], 'M');  // 45 + 32
  // Because a zero field is written as '`', every data character falls between '!' and '`', and
  // none is a space.
  for (char c : line.substr(1)) EXPECT_TRUE(c > ' ' && c <= '`') << int(c);
  // Decoding by hand gives the bytes back.
  std::vector<uint8_t> back;
  // Only whole four-character groups are read, and 45 bytes leave no partial group.
  for (size_t g = 1; g + 3 < line.size(); g += 4) {
    uint32_t bits = 0;
    // Masking with 0x3F turns '`' (64 after subtracting 32) back into a zero field.
    for (int k = 0; k < 4; ++k) bits = (bits << 6) | ((line[g + k] - 32) & 0x3F);
    for (int k = 2; k >= 0; --k) back.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  EXPECT_EQ(back, bytes);
}

// 900 bytes of 0xFF sum to 229500, which fits in neither a byte nor 16 bits, so the sum must not
// wrap.
TEST(IspEncoding, ChecksumIsTheUnsignedByteSum) {
  std::vector<uint8_t> bytes(900, 0xFF);  // a full group of 20 lines
  EXPECT_EQ(nxpisp::checksum(bytes.data(), bytes.size()), 900u * 255u);
  const uint8_t few[] = {1, 2, 3, 4};
  EXPECT_EQ(nxpisp::checksum(few, 4), 10u);
  EXPECT_EQ(nxpisp::checksum(few, 0), 0u);
}

// Codes 0 to 19 have names; 20, anything above it and negatives fall back to "Unknown error".
TEST(IspEncoding, ErrorNames) {
  EXPECT_STREQ(nxpisp::errorName(0), "CMD_SUCCESS");
  EXPECT_STREQ(nxpisp::errorName(9), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
  EXPECT_STREQ(nxpisp::errorName(15), "CMD_LOCKED");
  EXPECT_STREQ(nxpisp::errorName(19), "CODE_READ_PROTECTION_ENABLED");
  EXPECT_STREQ(nxpisp::errorName(20), "Unknown error");
  EXPECT_STREQ(nxpisp::errorName(25), "Unknown error");
  EXPECT_STREQ(nxpisp::errorName(-1), "Unknown error");
}

// With echo on, the echoed command comes in front, and the code is the whole number on the last
// line ("A 0\r12\r\n" gives 12). A number that is too long is capped at 1000000.
TEST(IspEncoding, ReplyCodes) {
  struct Case {
    std::string line;
    bool echo;
    int code;
  } cases[] = {
      {"0\r\n", false, 0},       {"0\r\n", true, 0},     // three characters: the code is at the start
      {"19\r\n", false, 19},     {"10\r\n", true, 10},   // with echo the whole number counts, not its last digit
      {"15\r\n", true, 15},      {"xyz0\r\n", true, 0},  // echo left-overs in front
      {"A 0\r12\r\n", true, 12}, {"7\r\n", true, 7},    {"OK\r\n", false, -1},
      {"\r\n", true, -1},        {"", false, -1},       {"99999999999\r\n", false, 1000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nxpisp::replyCode(c.line.c_str(), c.line.size(), c.echo), c.code) << c.line << " echo " << c.echo;
}

// parseWord reads decimal, 0x hex and leading-0 octal ("010" gives 8). It rejects values beyond 32
// bits, trailing letters, signs, leading spaces, empty lines and a line without "\r\n".
TEST(IspEncoding, ReplyWords) {
  struct Case {
    const char* line;
    bool ok;
    uint32_t word;
  } cases[] = {
      {"123\r\n", true, 123},
      {"0x1F\r\n", true, 0x1F},
      {"010\r\n", true, 8},
      {"0\r\n", true, 0},
      {"4294967295\r\n", true, 0xFFFFFFFF},
      {"4294967296\r\n", false, 0},
      {"12a\r\n", false, 0},
      {"-1\r\n", false, 0},
      {" 1\r\n", false, 0},
      {"\r\n", false, 0},
      {"12", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t w = 0;
    EXPECT_EQ(nxpisp::parseWord(c.line, &w), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(w, c.word) << c.line;
    }
  }
}

// Rates up to 2400 give 0, and 57601 to 115200 give 6. Rates above 230400 fall back to 2, the code
// of 9600.
TEST(IspEncoding, RateCodes) {
  struct Case {
    int rate, code;
  } cases[] = {{115200, 6}, {100000, 6}, {300, 0},    {2400, 0},   {0, 0},     {2401, 1},
               {9600, 2},   {57601, 6},  {230400, 7}, {230401, 2}, {460800, 2}};
  for (const Case& c : cases) EXPECT_EQ(nxpisp::rateCode(c.rate), c.code) << c.rate;
}

// Below 0x10000 the sectors are 4 KiB each (0 to 15); from there they are 32 KiB, so 0x7FFFF gives
// 16 + 0x6FFFF / 0x8000 = 29. Addresses from 0x80000 up give 30.
TEST(IspEncoding, SectorsAndCopySizes) {
  struct Sector {
    uint32_t address;
    int sector;
  } sectors[] = {{0, 0},        {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                 {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
  for (const Sector& s : sectors) EXPECT_EQ(NXPSerialClient::sectorOf(s.address), s.sector) << s.address;

  // Sizes round up to 256, 512, 1024 or 4096, with 2048 going to 4096. Sizes above 4096 stay as
  // given.
  struct Size {
    unsigned n, size;
  } sizes[] = {{0, 256}, {1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {2048, 4096}, {4096, 4096}, {5000, 5000}};
  for (const Size& s : sizes) EXPECT_EQ(NXPSerialClient::copySize(s.n), s.size) << s.n;
}

}  // namespace
