// The query reader and the percent-decoder on arbitrary bytes: neither
// crashes or reads out of bounds, each agrees with an independent
// transcription of its rule (which parts, which escapes, which NUL bytes,
// which names), a decoded text encoded again decodes to itself, and a
// reader that accepts never hands back one name twice nor a NUL byte,
// which no database backend could hold as text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rule as written: "%XX" is one byte, '+' a blank where asked, any
// other byte itself; a '%' without two hex digits after it is an error.
bool expected_decode(std::string_view text, bool plus_is_space, std::string* out) {
  out->clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      *out += plus_is_space && text[i] == '+' ? ' ' : text[i];
      ++i;
      continue;
    }
    if (i + 2 >= text.size()) return false;
    if (hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return false;
    *out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
    i += 3;
  }
  return true;
}

std::string encode_all(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

void check_decoder(std::string_view text, bool plus_is_space) {
  std::string got;
  std::string expected;
  const bool ok = percent_decode(text, plus_is_space, &got);
  if (ok != expected_decode(text, plus_is_space, &expected)) std::abort();
  if (!ok) return;
  if (got != expected || got.size() > text.size()) std::abort();
  std::string again;
  if (!percent_decode(encode_all(got), plus_is_space, &again) || again != got) std::abort();
}

void check_reader(std::string_view raw) {
  Query query;
  QueryFault fault;
  const bool ok = read_query(raw, &query, &fault);
  if (ok != (fault.error == QueryError::none)) std::abort();

  // The same text split by hand.
  std::vector<QueryItem> expected;
  bool bad_escape = false;
  bool nul = false;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    std::size_t equals = part.find('=');
    QueryItem item;
    std::string_view value = equals == std::string_view::npos ? "" : part.substr(equals + 1);
    if (!expected_decode(part.substr(0, equals), true, &item.name) ||
        !expected_decode(value, true, &item.value)) {
      bad_escape = true;
      break;
    }
    if (item.name.find('\0') != std::string::npos ||
        item.value.find('\0') != std::string::npos) {
      nul = true;
      break;
    }
    expected.push_back(item);
  }
  if (bad_escape) {
    if (ok || fault.error != QueryError::bad_escape) std::abort();
    return;
  }
  if (nul) {
    if (ok || fault.error != QueryError::nul_byte) std::abort();
    if (fault.name.find('\0') != std::string::npos) std::abort();  // the name it gives is readable
    return;
  }
  std::set<std::string> names;
  bool repeated = false;
  for (const QueryItem& item : expected) repeated |= !names.insert(item.name).second;
  if (repeated) {
    if (ok || fault.error != QueryError::repeated) std::abort();
    std::size_t times = 0;
    for (const QueryItem& item : expected) times += item.name == fault.name;
    if (times < 2) std::abort();  // the name it gives is one that came twice
    return;
  }
  if (!ok || query.items.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (query.items[i].name != expected[i].name || query.items[i].value != expected[i].value)
      std::abort();
    if (query.items[i].value.find('\0') != std::string::npos) std::abort();
    const std::string* value = query_value(query, expected[i].name);
    if (value == nullptr || *value != expected[i].value) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_decoder(text, false);
  check_decoder(text, true);
  check_reader(text);
  return 0;
}
