// Sieve, heapsort and pointer-chase kernels, each over a buffer the caller
// owns.
//
// sv_primes: a sieve of Eratosthenes with one byte per number. A call clears
// the bytes below the limit, crosses out the multiples of every p whose byte
// is still clear (p = 2, 3, 4, ... while p * p < limit, starting at p * p),
// then counts the clear bytes from 2 up in a separate pass; the count is the
// result, so it depends on every byte below the limit. The crossing-out is
// one byte store per number; the counting pass compares 16 bytes at a time
// (SSE2) and ends with a scalar tail, and counts exactly the same bytes.
//
// sv_sort: an in-place heapsort on unsigned comparison, then one pass over
// the sorted keys: h = ror(h ^ k, 7) + k, so every key's final place enters
// the checksum.
//
// sv_chase: one dependent 64-bit load per step through a ring of absolute
// addresses; the result is the offset of the entry reached, so every load of
// the chain decides it.

#include "kernels/sieve_sort_chase.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// 0 and 1 are not primes; the first number that can be one.
constexpr uint64_t kFirstPrime = 2;

constexpr uint8_t kCrossedOut = 1;
constexpr uint8_t kCandidate = 0;

// The counting pass: one compare covers a 16-byte block. Each block adds 0
// or 1 to each of 16 byte counters, so 255 blocks are the most those
// counters hold before they are widened into 64-bit sums.
constexpr uint64_t kBlockBytes = 16;
constexpr uint64_t kBlocksPerWidening = 255;

// Spreads each key across the checksum word, so that keys in swapped places
// give a different hash.
constexpr int kHashRotation = 7;

// Repairs the max-heap below `root` within keys[0 .. end-1]. A loop, not a
// recursion: the sort needs no stack beyond this frame. The right child wins
// only when strictly greater, and equal keys are never swapped.
inline void sift_down(uint32_t* keys, uint64_t root, uint64_t end) {
  uint64_t node = root;
  for (;;) {
    uint64_t child = 2 * node + 1;
    if (child >= end) return;
    if (child + 1 < end && keys[child + 1] > keys[child]) ++child;
    if (keys[node] >= keys[child]) return;
    const uint32_t parent = keys[node];
    keys[node] = keys[child];
    keys[child] = parent;
    node = child;
  }
}

uint64_t sorted_keys_hash(const uint32_t* keys, uint64_t count) {
  uint64_t h = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t k = keys[i];
    h = std::rotr(h ^ k, kHashRotation) + k;
  }
  return h;
}

// The bytes of bytes[0 .. length-1] equal to kCandidate. pcmpeqb gives -1
// in each matching lane, so subtracting it counts the match; psadbw against
// zero sums the 16 byte counters into two 64-bit halves before they can
// wrap. Bytes after the last whole block are counted one by one.
[[gnu::always_inline]] inline uint64_t count_candidates(const uint8_t* bytes, uint64_t length) {
  const __m128i candidate = _mm_set1_epi8(static_cast<char>(kCandidate));
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;  // two 64-bit sums
  const uint64_t blocks = length / kBlockBytes;
  uint64_t block = 0;
  while (block < blocks) {
    const uint64_t run_end = block + std::min(blocks - block, kBlocksPerWidening);
    __m128i counters = zero;
    for (; block < run_end; ++block) {
      const __m128i lanes =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + block * kBlockBytes));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(lanes, candidate));
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(counters, zero));
  }
  // The two sums: lane 0 as it is, and lane 1 moved down (1 1).
  uint64_t count = static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  for (uint64_t i = blocks * kBlockBytes; i < length; ++i) count += bytes[i] == kCandidate;
  return count;
}

}  // namespace

uint64_t count_clear_bytes(const uint8_t* bytes, uint64_t length) {
  return count_candidates(bytes, length);
}

uint64_t sv_primes(uint64_t limit, uint8_t* sieve) {
  if (limit < kFirstPrime) return 0;
  std::memset(sieve, kCandidate, limit);
  sieve[0] = kCrossedOut;
  sieve[1] = kCrossedOut;
  for (uint64_t p = kFirstPrime; p * p < limit; ++p) {
    if (sieve[p] != kCandidate) continue;
    for (uint64_t m = p * p; m < limit; m += p) sieve[m] = kCrossedOut;
  }
  return count_candidates(sieve + kFirstPrime, limit - kFirstPrime);
}

uint64_t sv_sort(uint32_t* keys, uint64_t count) {
  if (count == 0) return 0;
  if (count == 1) return keys[0];
  for (uint64_t i = count / 2; i-- > 0;) sift_down(keys, i, count);
  for (uint64_t end = count - 1; end > 0; --end) {
    const uint32_t top = keys[0];
    keys[0] = keys[end];
    keys[end] = top;
    sift_down(keys, 0, end);
  }
  return sorted_keys_hash(keys, count);
}

uint64_t sv_chase(const uint64_t* ring, uint64_t steps) {
  if (steps == 0) return 0;
  uint64_t address = reinterpret_cast<uint64_t>(ring);
  // One load and the count per trip, with either compiler: unrolling would
  // not shorten the chain of loads, only make the loop differ by compiler.
#pragma GCC unroll 1
  for (uint64_t i = 0; i < steps; ++i) address = *reinterpret_cast<const uint64_t*>(address);
  return address - reinterpret_cast<uint64_t>(ring);
}
