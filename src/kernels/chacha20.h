// ChaCha20 keystream kernel (RFC 8439, 20 rounds, all-zero nonce): "Encryption".
#pragma once

#include <cstdint>

inline constexpr uint64_t kChaChaKeyBytes = 32;

// Encrypts buf[0 .. L-1] in place `passes` times, L being `length` rounded
// down to a multiple of 64; the block number runs on across passes. Returns
// a 32-bit checksum of the keystream (high 32 bits zero), independent of the
// buffer's contents.
uint64_t sv_chacha20(uint8_t* buf, uint64_t length, const uint8_t* key,
                     uint64_t passes);
