// The pages' escapers on arbitrary bytes: HTML text holds no markup
// character, no control byte and no invalid UTF-8, and reads back as the
// input with only bad bytes and controls replaced; a URL component holds
// only unreserved bytes and whole escapes and decodes back to the input; a
// CSV cell parses back to the input (made valid, formulas defused) and
// cannot break out of its cell. Each is checked against an independent
// transcription of its rule, not against the code under test.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "escape.h"
#include "text.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// What a browser shows for html_text(input): valid UTF-8, controls replaced.
std::string shown_text(std::string_view input) {
  std::string out;
  for (char c : valid_utf8(input)) {
    if (is_control(static_cast<unsigned char>(c))) {
      out += kReplacement;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads HTML text back; aborts on any markup character or unknown entity.
std::string read_html(std::string_view html) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    char c = html[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
    if (is_control(static_cast<unsigned char>(c))) std::abort();
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& [entity, byte] : kEntities) {
      if (html.substr(i, entity.size()) == entity) {
        out += byte;
        i += entity.size();
        known = true;
        break;
      }
    }
    if (!known) std::abort();
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void check_url(std::string_view input) {
  std::string encoded = url_component(input);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) std::abort();
      if (!is_upper_hex(encoded[i + 1]) || !is_upper_hex(encoded[i + 2])) std::abort();
      i += 2;
    } else if (!is_unreserved(static_cast<unsigned char>(encoded[i]))) {
      std::abort();
    }
  }
  std::string back;
  if (!percent_decode(encoded, true, &back) || back != input) std::abort();
  // Whatever decodes, encodes and decodes to the same bytes again.
  std::string decoded;
  if (percent_decode(input, true, &decoded)) {
    if (!percent_decode(url_component(decoded), false, &back) || back != decoded) std::abort();
  }
}

// Reads one CSV cell back; aborts when it would not stay one cell.
std::string read_csv_cell(std::string_view cell) {
  if (cell.empty() || cell.front() != '"') {
    if (cell.find_first_of(",\"\r\n") != std::string_view::npos) std::abort();
    return std::string(cell);
  }
  if (cell.size() < 2 || cell.back() != '"') std::abort();
  std::string out;
  std::string_view inner = cell.substr(1, cell.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') {
      if (i + 1 >= inner.size() || inner[i + 1] != '"') std::abort();  // a quote that ends it early
      ++i;
    }
    out += inner[i];
  }
  return out;
}

void check_csv(std::string_view input) {
  std::string expected = valid_utf8(input);
  if (!expected.empty() &&
      std::string_view("=+-@\t\r").find(expected[0]) != std::string_view::npos) {
    expected.insert(0, 1, '\'');
  }
  if (read_csv_cell(csv_cell(input)) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = html_text(input);
  if (valid_utf8(text) != text) std::abort();
  if (read_html(text) != shown_text(input)) std::abort();
  if (html_attr(input) != text) std::abort();  // one rule for both contexts
  check_url(input);
  check_csv(input);
  return 0;
}
