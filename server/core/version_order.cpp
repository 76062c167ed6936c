// Versions compared as numbers, so that 1.10.0 comes after 1.9.0.
#include "version_order.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text.h"

namespace {

// The three numbers of "D.D.D"; false when the text is not of that form.
bool version_parts(std::string_view text, uint64_t parts[3]) {
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    if (!parse_integer(text.substr(0, dot), 0, std::numeric_limits<uint64_t>::max(), &parts[i]))
      return false;
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return true;
}

}  // namespace

bool is_version(std::string_view text) {
  uint64_t parts[3] = {0, 0, 0};
  return version_parts(text, parts);
}

bool version_less(std::string_view a, std::string_view b) {
  uint64_t x[3] = {0, 0, 0};
  uint64_t y[3] = {0, 0, 0};
  bool x_ok = version_parts(a, x);
  bool y_ok = version_parts(b, y);
  if (x_ok != y_ok) return !x_ok;  // a text not of the form sorts as oldest
  if (!x_ok) return a < b;
  return std::lexicographical_compare(x, x + 3, y, y + 3) || (std::equal(x, x + 3, y) && a < b);
}
