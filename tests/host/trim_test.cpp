// trim: catches white space missed or over-matched at either end, and moved text left unterminated.

#include <gtest/gtest.h>

#include <string>

#include "host/host_info.h"

namespace {

TEST(Trim, RemovesTheSixWhiteSpaceCharactersFromBothEnds) {
  const struct {
    const char* label;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\n\v\f\r", ""},
      {"nothing to remove", "abc", "abc"},
      {"one character", "x", "x"},
      {"leading space", " x", "x"},
      {"trailing line feed", "x\n", "x"},
      {"all six at both ends", " \t\n\v\f\rmiddle \t\n\v\f\r", "middle"},
      {"each of the six leading", "\v\f\r\t\n x", "x"},
      {"inner white space kept", "  a \t b  ", "a \t b"},
      {"bytes of 128 and above are not white space", "\xa0\x85x\xa0\x85", "\xa0\x85x\xa0\x85"},
      {"bytes above 127 behind spaces", " \xc2\xa0 ", "\xc2\xa0"},
      {"other control characters kept", "\x1f\bx\b\x1f", "\x1f\bx\b\x1f"},
      {"long text moved whole", "   " + std::string(400, 'q') + "   ", std::string(400, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Bytes after the terminator show whether the moved text ended properly.
    std::string buffer = c.text + '\0' + "garbage";
    trim(buffer.data());
    EXPECT_EQ(std::string(buffer.c_str()), c.expected);
  }
}

}  // namespace
