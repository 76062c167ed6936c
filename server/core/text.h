// The small text rules the API and the pages share, one of each: reading
// a URL's escapes, a query or form body, a whole integer, ASCII case, and
// writing a JSON string. Everything a stranger sends that is not an upload
// body goes through these.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

// Undoes %XX escapes (either case of hex digit); with `plus_is_space`, as in
// a query or form body, '+' is a blank. False on a '%' not followed by two
// hex digits. Other bytes pass as they are, so `out` need not be UTF-8.
bool percent_decode(std::string_view text, bool plus_is_space, std::string* out);

// One decoded name=value pair of a query or form body.
struct QueryItem {
  std::string name;
  std::string value;
};

struct Query {
  std::vector<QueryItem> items;  // in the order sent
};

enum class QueryError : uint8_t { none, bad_escape, nul_byte, repeated };

struct QueryFault {
  QueryError error = QueryError::none;
  // The parameter at fault: its decoded name, or the bytes as sent (made
  // valid UTF-8, a raw NUL written %00) when the name itself is at fault.
  std::string name;
};

// Reads application/x-www-form-urlencoded text, a query or a form body:
// parts between '&' (empty ones skipped), each "name=value" or "name" (an
// empty value), both percent-decoded with '+' as a blank. A name or value
// that decodes to a NUL byte is refused: no stored text holds one (an
// upload refuses control bytes other than the three it may escape), and
// PostgreSQL's TEXT cannot hold one at all, so it could only ever match
// nothing or fail on one backend and not the other. A name given
// twice is refused rather than read as its first or its last value: a
// proxy or cache in front may pick the other one, and a request that
// means two things should not be answered as either; only the names in
// `may_repeat` (a list of checkboxes, say) may come more than once, each
// in the order sent. False with `fault` set on a bad escape, a NUL byte or
// a repeated name, the first two in the order of the parts. Linear in the text's length apart from one sort of the names.
bool read_query(std::string_view raw, Query* out, QueryFault* fault,
                std::initializer_list<std::string_view> may_repeat = {});

// What a fault broke, as the refusal that names the parameter says it:
// "malformed percent escape", "holds a NUL byte", "given more than once".
const char* query_fault_rule(QueryError error);

// The value of `name`, nullptr when it was not given.
const std::string* query_value(const Query& query, std::string_view name);

// `text` whole as a decimal integer in [low, high]: digits, with a leading
// '-' for a signed type, and nothing else (no blanks, '+', "0x" or
// fraction; leading zeros are read). False when empty, not such a number
// or out of range, leaving `out` as it was.
template <typename Integer>
bool parse_integer(std::string_view text, std::type_identity_t<Integer> low,
                   std::type_identity_t<Integer> high, Integer* out) {
  static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
  Integer value{};
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || value < low || value > high) return false;
  *out = value;
  return true;
}

// A-Z folded to a-z; every other byte, UTF-8 included, kept.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Appends `text` as a JSON string in quotes: the quote, the backslash and
// control bytes escaped (\n \r \t by name, the rest and DEL as \u00XX),
// and each byte that starts no well-formed UTF-8 sequence as U+FFFD, so
// the answer is valid JSON whatever bytes were stored.
void append_json_string(std::string* out, std::string_view text);
