// parse_status on arbitrary bytes: never reads past the terminator, and
// agrees with the C library's own reading of "HTTP/%*s %d" wherever that
// reading is defined (a number that fits in an int). The reply's other
// readers on the same bytes: never read outside them, and never hand back
// a page path or token holding a byte unsafe to print.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "submit/reply.h"
#include "submit/status_line.h"

namespace {

// sscanf with a long long conversion saturates instead of wrapping, so an
// oversized number is seen as one and can be told apart.
int reference_status(const char* text) {
  long long value = 0;
  if (std::sscanf(text, "HTTP/%*s %lld", &value) != 1) return 0;
  return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
}

bool only_safe(std::string_view text, bool slash_dash_dot_allowed) {
  for (const char c : text) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool path_mark = c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (!alphanumeric && !(slash_dash_dot_allowed && path_mark)) return false;
  }
  return true;
}

void check_reply_readers(const char* bytes, std::size_t size) {
  const std::string_view reply(bytes, size);
  reply_complete(reply);
  const ResultPage page = find_result_page(reply);
  if (!only_safe(page.path, true) || !only_safe(page.token, false)) std::abort();
  if (page.path.empty() && !page.token.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An exact-size copy with its terminator, so a read past it is caught.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  if (parse_status(text.get()) != reference_status(text.get())) std::abort();
  // Again without a terminator, so a read past the end is caught.
  std::unique_ptr<char[]> exact(new char[size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  check_reply_readers(exact.get(), size);
  return 0;
}
