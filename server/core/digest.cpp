// OpenSSL's SHA-256, HMAC and CSPRNG, with hex and base-32 text forms.

#include "digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

constexpr std::size_t kSha256Bytes = 32;
constexpr std::size_t kTokenBytes = 20;  // 160 bits: 32 base-32 digits
constexpr char kTokenDigits[] = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kTokenLength = kTokenBytes / 5 * 8;
// A sealed token takes one byte of the pad per character.
static_assert(kTokenLength <= kSha256Bytes);

std::string hex_of(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    // The high half goes first, so the byte 0xa3 becomes "a3".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool hmac_sha256(std::string_view key, std::string_view data,
                 unsigned char (&mac)[kSha256Bytes]) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
              &length) != nullptr &&
         length == kSha256Bytes;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[kSha256Bytes];
  unsigned int length = 0;
  // A failed digest gives an empty string, never a partial one, so callers can tell it from the 64
  // digits of a real result.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != kSha256Bytes)
    return "";
  return hex_of(digest, length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char mac[kSha256Bytes];
  return hmac_sha256(key, data, mac) ? hex_of(mac, kSha256Bytes) : "";
}

namespace {

// The pad a token is sealed with: as long as the token, and known only
// with the key and the whole body (which the database does not keep).
bool seal_pad(std::string_view key, std::string_view body, unsigned char (&pad)[kSha256Bytes]) {
  std::string data = "removal token\n";
  data += body;
  return hmac_sha256(key, data, pad);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string seal_token(std::string_view key, std::string_view body, std::string_view token) {
  unsigned char pad[kSha256Bytes];
  if (token.size() != kTokenLength || !seal_pad(key, body, pad)) return "";
  for (std::size_t i = 0; i < kTokenLength; ++i)
    pad[i] = static_cast<unsigned char>(pad[i] ^ static_cast<unsigned char>(token[i]));
  return hex_of(pad, kTokenLength);
}

std::string unseal_token(std::string_view key, std::string_view body, std::string_view sealed) {
  unsigned char pad[kSha256Bytes];
  if (sealed.size() != 2 * kTokenLength || !seal_pad(key, body, pad)) return "";
  std::string token;
  for (std::size_t i = 0; i < kTokenLength; ++i) {
    const int high = hex_value(sealed[2 * i]);
    const int low = hex_value(sealed[2 * i + 1]);
    if (high < 0 || low < 0) return "";
    const char c = static_cast<char>((high << 4 | low) ^ pad[i]);
    // Anything but a token's digits: another key or body sealed it.
    if (std::string_view(kTokenDigits).find(c) == std::string_view::npos || c == '\0') return "";
    token.push_back(c);
  }
  return token;
}

bool random_u64(uint64_t* out) {
  unsigned char bytes[sizeof(uint64_t)];
  // On failure `*out` is left as it was, so the caller must check the result before using it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  uint64_t value = 0;
  for (unsigned char b : bytes) value = value << 8 | b;
  *out = value;
  return true;
}

std::string random_token() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string token;
  // Five bytes make eight digits of five bits each.
  for (std::size_t i = 0; i < kTokenBytes; i += 5) {
    uint64_t group = 0;
    for (std::size_t k = 0; k < 5; ++k) group = group << 8 | bytes[i + k];
    // The 40-bit group is read from its top digit down: bytes 08 00 00 00 00 make 2^35, so shift
    // 35 gives digit 1 and the other seven shifts give 0, "10000000".
    for (int shift = 35; shift >= 0; shift -= 5) token.push_back(kTokenDigits[(group >> shift) & 31]);
  }
  return token;
}
