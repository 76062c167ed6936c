// Sieve, heapsort and pointer-chase kernels, each over a buffer the caller
// owns.
//
// sv_primes: a sieve of Eratosthenes with one byte per number. A call clears
// the bytes below the limit, crosses out the multiples of every p whose byte
// is still clear (p = 2, 3, 4, ... while p * p < limit, starting at p * p),
// then counts the clear bytes from 2 up in a separate pass; the count is the
// result, so it depends on every byte below the limit.
//
// sv_sort: an in-place heapsort on unsigned comparison, then one pass over
// the sorted keys: h = ror(h ^ k, 7) + k, so every key's final place enters
// the checksum.
//
// sv_chase: one dependent 64-bit load per step through a ring of absolute
// addresses; the result is the offset of the entry reached, so every load of
// the chain decides it.

#include "kernels/sieve_sort_chase.h"

#include <bit>
#include <cstring>

namespace {

// 0 and 1 are not primes; the first number that can be one.
constexpr uint64_t kFirstPrime = 2;

constexpr uint8_t kCrossedOut = 1;
constexpr uint8_t kCandidate = 0;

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

}  // namespace

uint64_t sv_primes(uint64_t limit, uint8_t* sieve) {
  if (limit < kFirstPrime) return 0;
  std::memset(sieve, kCandidate, limit);
  sieve[0] = kCrossedOut;
  sieve[1] = kCrossedOut;
  for (uint64_t p = kFirstPrime; p * p < limit; ++p) {
    if (sieve[p] != kCandidate) continue;
    for (uint64_t m = p * p; m < limit; m += p) sieve[m] = kCrossedOut;
  }
  uint64_t primes = 0;
  for (uint64_t i = kFirstPrime; i < limit; ++i) primes += sieve[i] == kCandidate;
  return primes;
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
