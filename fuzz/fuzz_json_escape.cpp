// json_escape on arbitrary text and capacities: the result is always
// terminated within the capacity, holds no control byte and no half escape,
// and is exactly the longest run of whole escaped pieces that fits, as an
// independent transcription of the rule computes it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "submit/submit.h"

namespace {

constexpr std::size_t kGuardBytes = 8;
constexpr char kUntouched = '#';

// What one source byte becomes: its escape, nothing, or itself.
std::string piece_for(unsigned char byte) {
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return byte < 0x20 ? std::string() : std::string(1, static_cast<char>(byte));
  }
}

std::string expected_escape(const std::string& source, std::size_t capacity) {
  std::string out;
  for (const char byte : source) {
    if (out.size() + 1 >= capacity) break;
    const std::string piece = piece_for(static_cast<unsigned char>(byte));
    if (out.size() + piece.size() >= capacity) break;
    out += piece;
  }
  return out;
}

bool every_backslash_starts_an_escape(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) return false;
    if (text[i] != '\\') continue;
    if (i + 1 == text.size() || std::strchr("\"\\nrt", text[i + 1]) == nullptr) return false;
    ++i;
  }
  return true;
}

}  // namespace

// The first two bytes choose the capacity (0 to 65535); the rest, up to its
// first zero byte, is the source text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t capacity = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const std::string source(reinterpret_cast<const char*>(data + 2),
                           strnlen(reinterpret_cast<const char*>(data + 2), size - 2));

  // The source in a buffer of exactly its size, so a read past its
  // terminator is caught.
  std::unique_ptr<char[]> terminated(new char[source.size() + 1]);
  std::memcpy(terminated.get(), source.c_str(), source.size() + 1);
  std::vector<char> destination(capacity + kGuardBytes, kUntouched);
  json_escape(terminated.get(), destination.data(), capacity);

  for (std::size_t i = capacity; i < destination.size(); ++i)
    if (destination[i] != kUntouched) std::abort();  // wrote past the capacity
  if (capacity == 0) return 0;
  const std::size_t length = strnlen(destination.data(), capacity);
  if (length >= capacity) std::abort();  // not terminated within the capacity
  const std::string result(destination.data(), length);
  if (!every_backslash_starts_an_escape(result)) std::abort();
  if (result != expected_escape(source, capacity)) std::abort();
  return 0;
}
