// The match finder of a greedy LZ77 compressor ("Compression").
#pragma once

#include <cstdint>

inline constexpr uint64_t kLz77TableEntries = 65536;

// Scans `length` bytes of `src` (length below 2^32) with a single-entry hash
// table of kLz77TableEntries positions, which it clears first, and returns
// the estimated compressed size in bytes.
uint64_t sv_compress(const uint8_t* src, uint64_t length, uint32_t* table);
