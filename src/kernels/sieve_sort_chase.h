// Kernels that work on a thread's own buffers: the byte-per-number sieve
// ("Prime Numbers"), the in-place heapsort ("Sorting") and the dependent-load
// pointer chase ("Memory Latency").
#pragma once

#include <cstdint>

// Counts the primes below `limit`; sieve[0 .. limit-1] ends as 1 for crossed
// out numbers and 0 for primes. Bytes at and beyond `limit` are not touched.
uint64_t sv_primes(uint64_t limit, uint8_t* sieve);

// The counting pass of sv_primes on its own: how many of bytes[0 .. length-1]
// are 0 (clear, that is prime). Any alignment, any length.
uint64_t count_clear_bytes(const uint8_t* bytes, uint64_t length);

// Heapsorts `count` keys in place (unsigned order) and returns a rotating
// hash of the sorted keys.
uint64_t sv_sort(uint32_t* keys, uint64_t count);

// Follows the ring from its base entry for `steps` dependent loads; each
// entry holds the absolute address of the next. Returns the byte offset of
// the entry reached, from `ring`.
uint64_t sv_chase(const uint64_t* ring, uint64_t steps);
