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

// An upload's removal token sealed for the database's row of its recent
// upload, and opened again by a replay of the same body, so that the
// sender whose answer was lost can still be given the way to remove it.
// The database never holds the token in the clear: it is XORed with
// HMAC-SHA-256(key, body), which takes the server's secret key and the
// whole body, neither of which the database keeps. 64 hex digits; "" when
// `token` is not random_token's.
std::string seal_token(std::string_view key, std::string_view body, std::string_view token);
// The token `sealed` holds, or "" when `key` and `body` did not seal it.
std::string unseal_token(std::string_view key, std::string_view body, std::string_view sealed);
