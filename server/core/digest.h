// The server's uses of OpenSSL's hashing and randomness: body digests,
// keyed address hashes, delete tokens and ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// SHA-256 of `data`, 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// HMAC-SHA-256 of `data` under `key`, 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// A random 64-bit value from the system's CSPRNG; false if it failed.
bool random_u64(uint64_t* out);
// A random delete token: 32 characters of base 32 (160 bits); "" on failure.
std::string random_token();
