// json_escape: catches a wrong or missing escape, control bytes let through, changed high bytes, half escapes at the capacity, writes past the capacity and a missing terminator.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "submit/submit.h"
#include "support/patterns.h"

namespace {

// `capacity` includes the terminator, so at most capacity - 1 characters can be expected. The
// source is passed as a C string and therefore cannot contain a null byte.
struct EscapeCase {
  const char* name;
  std::string source;
  std::size_t capacity;
  std::string expected;
};

// 127 characters that all need escaping, and what they become.
std::string all_escaped_source() {
  // Goes round the five characters with a two-character escape. The string in all_escaped_result
  // lists their second characters in the same order, so both must change together.
  std::string text;
  for (int i = 0; i < 127; ++i) text += "\"\\\n\r\t"[i % 5];
  return text;
}
std::string all_escaped_result() {
  std::string text;
  // The std::string is needed: adding a char to a plain literal would move the pointer instead of
  // joining text. The result is 127 * 2 = 254 characters, which fits a capacity of 256 with its
  // terminator.
  for (int i = 0; i < 127; ++i) text += std::string("\\") + "\"\\nrt"[i % 5];
  return text;
}

// An escape is written whole or not at all. In FullFieldInHalfTheRoom, 256 bytes leave 255 for
// text: 127 pairs take 254, and the one byte left cannot hold another pair. Some literals are
// split, as in "\x1b" "d", because the hex escape would otherwise take in the next letter.
const EscapeCase kCases[] = {
    {"Plain", "Ryzen 9 7950X", 64, "Ryzen 9 7950X"},
    {"Quote", "a\"b", 64, "a\\\"b"},
    {"Backslash", "a\\b", 64, "a\\\\b"},
    {"LineFeed", "a\nb", 64, "a\\nb"},
    {"CarriageReturn", "a\rb", 64, "a\\rb"},
    {"Tab", "a\tb", 64, "a\\tb"},
    {"FormFeedVerticalTabEscapeDropped", "a\fb\vc\x1b" "d", 64, "abcd"},
    {"OtherControlBytesDropped", "\x01x\x1fy\x08", 64, "xy"},
    {"SolidusAndDeleteUnchanged", "a/b\x7f", 64, "a/b\x7f"},
    {"HighBytesUnchanged", "\xc3\xa9\xe2\x9c\x93\x80\xff", 64, "\xc3\xa9\xe2\x9c\x93\x80\xff"},
    {"Empty", "", 2, ""},
    {"CapacityOneIsOnlyTheTerminator", "abc", 1, ""},
    {"CutAtCapacity", "abcdef", 4, "abc"},
    {"EscapeThatDoesNotFitEndsTheCopy", "ab\"c", 4, "ab"},
    {"EscapeThatJustFits", "ab\"c", 5, "ab\\\""},
    {"EscapeInCapacityTwo", "\"x", 2, ""},
    {"EscapeInCapacityThree", "\"x", 3, "\\\""},
    {"DroppedBytesTakeNoRoom", "\x01\x02" "ab\x03" "c", 4, "abc"},
    {"TwoHundredFiftyFiveQuotes", std::string(255, '"'), 512, repeated("\\\"", 255)},
    {"FullCompilerField", all_escaped_source(), 256, all_escaped_result()},
    {"FullFieldInHalfTheRoom", std::string(255, '"'), 256, repeated("\\\"", 127)},
};

constexpr std::size_t kGuardBytes = 16;
// Must not be a character that json_escape could write for these rows, or a write past the end
// would go unseen.
constexpr char kUntouched = '#';

TEST(JsonEscape, Table) {
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<char> destination(c.capacity + kGuardBytes, kUntouched);
    json_escape(c.source.c_str(), destination.data(), c.capacity);

    // Bounded by the capacity, so a missing terminator gives length == capacity and stops the test
    // at the next line instead of reading on into the guard bytes.
    const std::size_t length = strnlen(destination.data(), c.capacity);
    ASSERT_LT(length, c.capacity) << "not terminated within the capacity";
    EXPECT_EQ(std::string(destination.data(), length), c.expected);
    for (std::size_t i = c.capacity; i < destination.size(); ++i)
      ASSERT_EQ(destination[i], kUntouched) << "wrote past the capacity at " << i;
  }
}

// With no room even for the terminator, the buffer must be left alone, so there is no string to
// look at afterwards.
TEST(JsonEscape, ZeroCapacityWritesNothing) {
  char destination[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  json_escape("abc", destination, 0);
  for (char c : destination) EXPECT_EQ(c, kUntouched);
}

}  // namespace
