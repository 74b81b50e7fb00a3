// Text from files and servers is shown without control characters or
// invalid UTF-8.
#include <gtest/gtest.h>

#include "updater/TerminalText.h"

namespace {

// Each case pairs an input with the exact text expected back; an invalid or cut UTF-8 sequence
// gives one question mark per byte (four for the sequence past U+10FFFF), while a well-formed
// two-byte C1 control gives a single one.
TEST(TerminalText, ControlsAndInvalidBytesBecomeQuestionMarks) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "2.12.4", "2.12.4"},
      {"escape sequence", "\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"title change with bell", "\x1b]0;pwn\x07", "?]0;pwn?"},
      {"line ends and tab", "a\r\nb\tc", "a??b?c"},
      {"delete", "a\x7f", "a?"},
      {"C1 control (CSI as UTF-8)", "a\xc2\x9b" "31m", "a?31m"},
      {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"lone continuation byte", "a\x80z", "a?z"},
      {"bare C1 byte", "a\x9b" "31m", "a?31m"},
      {"cut sequence at the end", "a\xe2\x82", "a??"},
      {"overlong slash", "\xc0\xaf", "??"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"embedded zero", std::string("a\0b", 3), "a?b"},
  };
  // The case name streamed after the check tells which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.out) << c.name;
}

}  // namespace
