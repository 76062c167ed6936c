// Crockford's base 32 without its check symbol: 13 digits hold 65 bits, so
// the first digit of a 64-bit id carries only its top four bits (0-f).

#include "id_text.h"

namespace {

constexpr char kDigits[] = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr int kIdDigits = 13;
constexpr int kBitsPerDigit = 5;
constexpr int kTopDigitLimit = 16;  // 64 - 12 * 5 = 4 bits

int digit_value(char ch) {
  for (int v = 0; v < 32; ++v)
    if (kDigits[v] == ch) return v;
  return -1;
}

}  // namespace

std::string id_text(uint64_t id) {
  std::string text(kIdDigits, '0');
  for (int i = kIdDigits - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[id & 31];
    id >>= kBitsPerDigit;
  }
  return text;
}

bool parse_id_text(std::string_view text, uint64_t* id) {
  if (text.size() != kIdDigits) return false;
  uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int digit = digit_value(text[i]);
    if (digit < 0 || (i == 0 && digit >= kTopDigitLimit)) return false;
    value = value << kBitsPerDigit | static_cast<uint64_t>(digit);
  }
  *id = value;
  return true;
}
