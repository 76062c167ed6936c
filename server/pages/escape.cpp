// Escaping for HTML text and attributes, URL components and CSV cells.
#include "escape.h"

#include <cstdint>

namespace {

// Rewrites bytes for the place they are going to: HTML, a URL or a CSV cell. HTML and CSV output
// first passes through valid_utf8, while url_component encodes the bytes as they come. The two
// HTML functions share one escaper, so text and double-quoted attributes get the same result.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string html_escaped(std::string_view bytes) {
  std::string valid = valid_utf8(bytes);
  std::string out;
  out.reserve(valid.size() + 16);
  for (char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Carriage return is not among the exceptions, so it becomes the replacement character as
        // well.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
          out += kReplacementCharacter;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::string html_text(std::string_view bytes) { return html_escaped(bytes); }
std::string html_attr(std::string_view bytes) { return html_escaped(bytes); }

std::string url_component(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (is_unreserved(u)) {
      out += c;
    } else {
      out += '%';
      // The shift needs the unsigned u, since a negative char would index outside kHex; byte 0xE9
      // becomes %E9.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string csv_cell(std::string_view bytes) {
  std::string valid = valid_utf8(bytes);
  bool formula = !valid.empty() && (valid[0] == '=' || valid[0] == '+' || valid[0] == '-' ||
                                    valid[0] == '@' || valid[0] == '\t' || valid[0] == '\r');
  // The apostrophe goes in before the quoting test, so it ends up inside the quotes: -5,"a"
  // becomes "'-5,""a""".
  if (formula) valid.insert(0, 1, '\'');
  bool quote = valid.find_first_of(",\"\r\n") != std::string::npos;
  if (!quote) return valid;
  std::string out = "\"";
  for (char c : valid) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}
