// The shared text rules: catches a decoder that reads past a cut escape or
// accepts a non-hex digit, a query reader that answers a repeated name with
// one of its values, an integer parser that takes blanks, signs, trailing
// bytes or values outside the range, case folding that touches UTF-8, and
// JSON that is not valid for any stored bytes.

#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// A '+' becomes a space only where it stands raw in the text: with plus_is_space set, "a+b%2B"
// gives "a b+", so the plus that comes out of %2B must not be turned into a space in a second
// pass.
TEST(PercentDecode, EscapesPlusAndMalformedInput) {
  const struct {
    std::string text;
    bool plus_is_space;
    bool ok;
    // Compared only in rows where ok is true. The NUL row passes an explicit length of 3, because
    // a string built from the bare literal would end at its first byte.
    std::string decoded;
  } cases[] = {
      {"plain", true, true, "plain"},
      {"", true, true, ""},
      {"amd%20ryzen%2f7%2F", false, true, "amd ryzen/7/"},
      {"a+b%2B", true, true, "a b+"},
      {"a+b", false, true, "a+b"},
      {"%00%ff%FF", true, true, std::string("\0\xff\xff", 3)},
      {"%%41", true, false, ""},  // "%%4" is no escape
      {"%", true, false, ""},
      {"%4", true, false, ""},
      {"ab%4", true, false, ""},
      {"%zz", true, false, ""},
      {"a%g0", true, false, ""},
      {"%0g", true, false, ""},
      {"%+1", true, false, ""},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that a decoder which appends to its output, or leaves it alone for empty
    // input, fails the comparison.
    std::string out = "left over";
    EXPECT_EQ(percent_decode(c.text, c.plus_is_space, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << c.text;
    }
  }
}

// Splitting comes before decoding: pieces are cut at '&', empty pieces are dropped, and the first
// '=' ends the name. So "a%3D1=%26" is one item named "a=1" with value "&", and "a=1=2" keeps
// "1=2" as its value.
TEST(ReadQuery, PartsNamesAndValues) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* raw;
    Items items;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"+x=%2B+y", {{" x", "+ y"}}},
      {"a%3D1=%26", {{"a=1", "&"}}},
      {"a=1&A=2", {{"a", "1"}, {"A", "2"}}},  // names are case-sensitive
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) {
    Query query;
    QueryFault fault;
    // A refused row ends the test here, since the items below mean something only after a
    // successful read.
    ASSERT_TRUE(read_query(c.raw, &query, &fault)) << c.raw;
    Items items;
    // Copied into plain pairs so that one comparison covers names, values, count and order.
    for (const QueryItem& item : query.items) items.emplace_back(item.name, item.value);
    EXPECT_EQ(items, c.items) << c.raw;
    EXPECT_EQ(fault.error, QueryError::none);
  }
}

// Pieces are judged from left to right and the first fault wins, so swapping the two bad pieces in
// the last two rows changes both the error and the name.
TEST(ReadQuery, BadEscapesNulBytesAndRepeatedNamesAreRefusedAndNamed) {
  const struct {
    // A std::string rather than a C string, so that the row with a raw NUL keeps all 5 of its
    // bytes.
    std::string raw;
    QueryError error;
    // The name as reported back: decoded when that works, so "%61" is named "a", but left in
    // escaped form when its escape is bad or it holds a NUL. A raw NUL is written as %00.
    std::string name;
  } cases[] = {
      {"a=%zz", QueryError::bad_escape, "a"},
      {"ok=1&q=%4", QueryError::bad_escape, "q"},
      {"%zz=1", QueryError::bad_escape, "%zz"},
      {"\xff%g=1", QueryError::bad_escape, "\xEF\xBF\xBD%g"},  // shown as valid UTF-8
      {"a=1&a=2", QueryError::repeated, "a"},
      {"a&a", QueryError::repeated, "a"},
      {"b=1&a=1&c=1&%61=2", QueryError::repeated, "a"},  // the same name once decoded
      {"version=%00", QueryError::nul_byte, "version"},
      {"cpu=AMD%00&cpu=x", QueryError::nul_byte, "cpu"},  // before the repeat is seen
      {"a%00b=1", QueryError::nul_byte, "a%00b"},
      {std::string("a\0b=1", 5), QueryError::nul_byte, "a%00b"},  // a raw NUL in a form body
      {"q=%zz&v=%00", QueryError::bad_escape, "q"},  // the first fault, in order
      {"v=%00&q=%zz", QueryError::nul_byte, "v"},
  };
  for (const auto& c : cases) {
    Query query;
    QueryFault fault;
    EXPECT_FALSE(read_query(c.raw, &query, &fault)) << c.raw;
    EXPECT_EQ(fault.error, c.error) << c.raw;
    EXPECT_EQ(fault.name, c.name) << c.raw;
  }
}

// A list of checkboxes sends its name once per ticked box: only a name the
// caller allows may repeat, and the others are still refused beside it.
TEST(ReadQuery, OnlyTheAllowedNamesMayRepeat) {
  Query query;
  QueryFault fault;
  ASSERT_TRUE(read_query("ids=a&format=html&ids=b&ids=c", &query, &fault, {"ids"}));
  std::vector<std::string> ids;
  // Walks the items because query_value hands back a single value, while a repeated name has
  // several; their order in the text must survive the "format" item between them.
  for (const QueryItem& item : query.items) {
    if (item.name == "ids") ids.push_back(item.value);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  // The repeated "ids" comes first and must pass, so the fault has to name "format".
  EXPECT_FALSE(read_query("ids=a&ids=b&format=html&format=csv", &query, &fault, {"ids"}));
  EXPECT_EQ(fault.error, QueryError::repeated);
  EXPECT_EQ(fault.name, "format");
}

// The lookup returns a pointer so that a caller can tell a missing name (null) from one that is
// present with an empty value.
TEST(ReadQuery, ValuesByName) {
  Query query;
  QueryFault fault;
  ASSERT_TRUE(read_query("token=x%2By+z&empty=&bare", &query, &fault));
  // Asserted rather than expected, because the next line dereferences the result.
  ASSERT_NE(query_value(query, "token"), nullptr);
  EXPECT_EQ(*query_value(query, "token"), "x+y z");
  ASSERT_NE(query_value(query, "empty"), nullptr);
  EXPECT_EQ(*query_value(query, "empty"), "");
  ASSERT_NE(query_value(query, "bare"), nullptr);
  // A prefix of a stored name, or the same name in other case, is no match.
  EXPECT_EQ(query_value(query, "tok"), nullptr);
  EXPECT_EQ(query_value(query, "Token"), nullptr);
}

TEST(ParseInteger, WholeStringInRange) {
  // With the full range of the type as bounds, only the type's own limits can refuse a number. The
  // minimum's magnitude is one more than kMax, so a parser that reads the digits as a positive
  // int64_t and then negates them would overflow on it.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* text;
    // Both bounds are inclusive: for 0 to 10, "10" is accepted and "11" is refused.
    int64_t low;
    int64_t high;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"11", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"-1", -5, 10, true, -1},
      {"007", 0, 10, true, 7},
      {"9223372036854775807", kMin, kMax, true, kMax},
      {"-9223372036854775808", kMin, kMax, true, kMin},
      {"9223372036854775808", kMin, kMax, false, 0},
      {"99999999999999999999999", kMin, kMax, false, 0},
      {"", kMin, kMax, false, 0},
      {"-", kMin, kMax, false, 0},
      {" 1", kMin, kMax, false, 0},
      {"1 ", kMin, kMax, false, 0},
      {"+1", kMin, kMax, false, 0},
      {"1x", kMin, kMax, false, 0},
      {"0x10", kMin, kMax, false, 0},
      {"1e3", kMin, kMax, false, 0},
      {"1.0", kMin, kMax, false, 0},
      {"--1", kMin, kMax, false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 42, so a write to the output on a failed parse shows up below.
    int64_t out = 42;
    EXPECT_EQ(parse_integer(c.text, c.low, c.high, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 42) << c.text;  // untouched on failure
  }
}

TEST(ParseInteger, UnsignedAndSmallTypes) {
  uint64_t u = 0;
  // This value does not fit int64_t, so the parse has to work in the type of the output and not
  // through a signed 64-bit step.
  EXPECT_TRUE(parse_integer("18446744073709551615", 0, std::numeric_limits<uint64_t>::max(), &u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // One past the maximum would wrap to 0, and "-1" below would wrap to the maximum; both lie
  // inside the bounds, so the range check alone would let them through.
  EXPECT_FALSE(parse_integer("18446744073709551616", 0, std::numeric_limits<uint64_t>::max(), &u));
  EXPECT_FALSE(parse_integer("-1", 0, std::numeric_limits<uint64_t>::max(), &u));
  int small = 0;
  EXPECT_TRUE(parse_integer("500", 1, 500, &small));
  EXPECT_EQ(small, 500);
  EXPECT_FALSE(parse_integer("4294967296", 1, 500, &small));  // past int itself
  // The view is 3 bytes long and its NUL counts as a trailing byte. A parser that stopped at the
  // NUL would read 12, which is in range, and accept it.
  EXPECT_FALSE(parse_integer(std::string_view("12\0", 3), 0, 100, &small));
}

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AMD Ryzen 7 3700X"), "amd ryzen 7 3700x");
  // Catches a range check that is off by one: adding 32 to '@' would give '`', and to '[' would
  // give '{'.
  EXPECT_EQ(ascii_lower("@[`{AZaz"), "@[`{azaz");  // the bytes around A-Z and a-z
  EXPECT_EQ(ascii_lower("\xC3\x84\xC3\x96 \xC3\xA9"), "\xC3\x84\xC3\x96 \xC3\xA9");  // UTF-8 kept
  EXPECT_EQ(ascii_lower("Application/JSON"), "application/json");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  // The single-character form also leaves bytes above 0x7F alone; a Latin-1 fold would turn 0xC4
  // into 0xE4.
  EXPECT_EQ(ascii_lower('\xC4'), '\xC4');
}

// Valid UTF-8 passes through unescaped, while bytes that form no valid sequence become U+FFFD. The
// overlong, surrogate and beyond-U+10FFFF rows yield one replacement per byte: 2, 3 and 4. In the
// Latin-1 row the 't' survives, because it is not a continuation byte and so must not be swallowed
// by the 0xE9 before it.
TEST(JsonString, StoredBytesBecomeValidUtf8) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\t\tn\nr\r", "\"q\\\"b\\\\t\\tn\\nr\\r\""},
      {std::string("\x01\x7f\0", 3), "\"\\u0001\\u007f\\u0000\""},
      {"</script>", "\"</script>\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xc3", "\"a\xef\xbf\xbd\""},                                // cut sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe9t\xe9", "\"\xef\xbf\xbdt\xef\xbf\xbd\""},  // Latin-1 bytes
  };
  for (const auto& c : cases) {
    // The bracket stands for JSON already written: the call must add after it, and supplies the
    // surrounding quotes itself.
    std::string out = "[";
    append_json_string(&out, c.bytes);
    EXPECT_EQ(out, "[" + c.json);
  }
}

}  // namespace
