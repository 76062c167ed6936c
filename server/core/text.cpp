// Escapes, queries, case and JSON strings.
#include "text.h"

#include <algorithm>
#include <cstdio>

#include "utf8.h"

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which percent_decode tests for.
// Folding the case first lets one range serve both "a" and "A".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_json_escape(std::string* out, unsigned char c) {
  switch (c) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      *out += code;
    }
  }
}

// The first name that occurs twice, or nullptr; the names in `may_repeat`
// are not looked at.
const std::string* repeated_name(const Query& query,
                                 std::initializer_list<std::string_view> may_repeat) {
  // Pointers are sorted rather than the items, so the query keeps the order sent. The result
  // points into `query` and lasts only while its items stay unchanged.
  std::vector<const std::string*> names;
  names.reserve(query.items.size());
  for (const QueryItem& item : query.items) {
    if (std::find(may_repeat.begin(), may_repeat.end(), item.name) == may_repeat.end())
      names.push_back(&item.name);
  }
  // Sorting puts equal names side by side. With several repeated names the smallest by bytes is
  // reported, not the first sent: b, b, a, a gives a.
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  auto twice =
      std::adjacent_find(names.begin(), names.end(),
                         [](const std::string* a, const std::string* b) { return *a == *b; });
  return twice == names.end() ? nullptr : *twice;
}

// A name as sent, for the refusal that names it: valid UTF-8, and a raw NUL
// byte (a form body may hold one) written as its escape.
std::string as_sent(std::string_view raw) {
  std::string shown;
  for (char c : valid_utf8(raw)) {
    if (c == '\0')
      shown += "%00";
    else
      shown += c;
  }
  return shown;
}

}  // namespace

bool percent_decode(std::string_view text, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Since i is below the size, the subtraction cannot wrap. A trailing "%4" leaves 2
      // characters and is refused before either digit is read.
      if (text.size() - i < 3) return false;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits, and the loop's own step passes the '%'. Decoded bytes are not read
      // again, so "%2541" gives "%41", not "A".
      i += 2;
    } else {
      // Only a literal '+' becomes a blank; "%2B" takes the branch above and stays a plus.
      out->push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return true;
}

const char* query_fault_rule(QueryError error) {
  switch (error) {
    case QueryError::bad_escape: return "malformed percent escape";
    case QueryError::nul_byte: return "holds a NUL byte";
    case QueryError::repeated: return "given more than once";
    case QueryError::none: break;
  }
  return "";
}

bool read_query(std::string_view raw, Query* out, QueryFault* fault,
                std::initializer_list<std::string_view> may_repeat) {
  out->items.clear();
  *fault = QueryFault{};
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    // The split comes before any decoding, so an escaped separator remains data: "a=1%262" is one
    // item with the value "1&2".
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' divides the part: "a=b=c" is the name "a" with the value "b=c".
    const std::size_t equals = part.find('=');
    const std::string_view raw_name = part.substr(0, equals);
    const std::string_view raw_value =
        equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    QueryItem item;
    if (!percent_decode(raw_name, true, &item.name)) {
      *fault = {QueryError::bad_escape, as_sent(raw_name)};
      return false;
    }
    if (!percent_decode(raw_value, true, &item.value)) {
      *fault = {QueryError::bad_escape, std::move(item.name)};
      return false;
    }
    if (item.name.find('\0') != std::string::npos) {
      *fault = {QueryError::nul_byte, as_sent(raw_name)};
      return false;
    }
    if (item.value.find('\0') != std::string::npos) {
      *fault = {QueryError::nul_byte, std::move(item.name)};
      return false;
    }
    out->items.push_back(std::move(item));
  }
  // Names are compared once decoded, so "a=1&%61=2" counts as a repeat. On this failure `out`
  // still holds the items read.
  if (const std::string* name = repeated_name(*out, may_repeat)) {
    *fault = {QueryError::repeated, *name};
    return false;
  }
  return true;
}

// Gives the first match when a name was allowed to repeat. The pointer is into `query`; a name
// sent without a value yields an empty string, not nullptr.
const std::string* query_value(const Query& query, std::string_view name) {
  for (const QueryItem& item : query.items) {
    if (item.name == name) return &item.value;
  }
  return nullptr;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void append_json_string(std::string* out, std::string_view text) {
  *out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
    // without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
        append_json_escape(out, c);
      } else {
        *out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      *out += kReplacementCharacter;
      // Moves on by one byte only, so what follows a broken lead byte is judged afresh: E2 28
      // gives U+FFFD and then "(".
      ++i;
    } else {
      out->append(text.substr(i, length));
      i += length;
    }
  }
  *out += '"';
}
