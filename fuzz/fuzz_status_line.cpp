// parse_status on arbitrary bytes: never reads past the terminator, and
// agrees with the C library's own reading of "HTTP/%*s %d" wherever that
// reading is defined (a number that fits in an int).

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "submit/status_line.h"

namespace {

// sscanf with a long long conversion saturates instead of wrapping, so an
// oversized number is seen as one and can be told apart.
int reference_status(const char* text) {
  long long value = 0;
  if (std::sscanf(text, "HTTP/%*s %lld", &value) != 1) return 0;
  return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An exact-size copy with its terminator, so a read past it is caught.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  if (parse_status(text.get()) != reference_status(text.get())) std::abort();
  return 0;
}
