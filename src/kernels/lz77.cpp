// Greedy LZ77 match finder with a single-entry hash table, costed as LZ4
// sequences. One call scans the whole input once (one iteration of the
// "Compression" test is one call over the 4 MiB corpus): at each position the
// 4 bytes there are hashed, the table proposes the last position with that
// hash, and the first candidate that agrees in 4 bytes within 65535 bytes is
// taken and extended byte by byte. No output is written; the result, the
// estimated compressed size, depends on every match decision of the scan.

#include "kernels/lz77.h"

#include <cstring>

// Knuth's multiplicative hash: 2^32 divided by the golden ratio spreads the
// 4-byte groups of text over all buckets.
constexpr uint32_t kHashMultiplier = 0x9e3779b1u;
// The table has 2^16 entries, indexed by the top 16 bits of the product,
// which depend on all four input bytes.
constexpr int kHashBits = 16;
constexpr int kHashShift = 32 - kHashBits;
static_assert(kLz77TableEntries == uint64_t{1} << kHashBits);

// A match is worth a sequence only from 4 bytes on.
constexpr uint64_t kMinMatch = 4;
// A two-byte offset reaches back at most this far.
constexpr uint64_t kMaxDistance = 65535;
// No match starts in the last 12 bytes.
constexpr uint64_t kEndMargin = 12;
// Shorter inputs are not scanned: they are one literal run.
constexpr uint64_t kMinScannedLength = 16;

// One sequence: a token byte and a two-byte offset.
constexpr uint64_t kSequenceCost = 3;
// A 4-bit length field saturates at 15 and needs an extra byte: for a literal
// run of 15 or more, and for a match whose length minus 4 reaches 15.
constexpr uint64_t kLengthFieldMax = 15;
constexpr uint64_t kLongLiteralRun = kLengthFieldMax;
constexpr uint64_t kLongMatch = kMinMatch + kLengthFieldMax;
// The final literal run costs its token byte on top of its literals.
constexpr uint64_t kFinalTokenCost = 1;

static inline uint32_t read32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);  // one unaligned little-endian load
  return value;
}

static inline uint32_t hash4(uint32_t group) {
  return (group * kHashMultiplier) >> kHashShift;
}

// Length of the match between `pos` and `cand`, whose first kMinMatch bytes
// agree. It may run to the last byte of the input and may overlap `pos`.
static inline uint64_t match_length(const uint8_t* src, uint64_t length, uint64_t pos,
                                    uint64_t cand) {
  uint64_t len = kMinMatch;
  while (pos + len < length && src[pos + len] == src[cand + len]) ++len;
  return len;
}

static inline uint64_t sequence_cost(uint64_t literals, uint64_t match) {
  return literals + kSequenceCost + (literals >= kLongLiteralRun ? 1 : 0) +
         (match >= kLongMatch ? 1 : 0);
}

uint64_t sv_compress(const uint8_t* src, uint64_t length, uint32_t* table) {
  // The clear is part of every call's work, also for inputs too short to scan.
  // An empty entry and position 0 share the value 0.
  std::memset(table, 0, kLz77TableEntries * sizeof table[0]);
  if (length < kMinScannedLength) return length + kFinalTokenCost;

  const uint64_t limit = length - kEndMargin;
  uint64_t pos = 0;
  uint64_t anchor = 0;  // start of the pending literal run
  uint64_t size = 0;
  while (pos < limit) {
    const uint32_t group = read32(src + pos);
    const uint32_t h = hash4(group);
    const uint64_t cand = table[h];
    table[h] = static_cast<uint32_t>(pos);
    // cand >= pos only at position 0, against the cleared entry.
    if (cand >= pos || pos - cand > kMaxDistance || read32(src + cand) != group) {
      ++pos;
      continue;
    }
    const uint64_t len = match_length(src, length, pos, cand);
    size += sequence_cost(pos - anchor, len);
    pos += len;
    anchor = pos;
  }
  return size + (length - anchor) + kFinalTokenCost;
}
