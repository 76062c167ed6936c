// Placeholder until this unit is written.
#include "kernels/sieve_sort_chase.h"
uint64_t sv_primes(uint64_t, uint8_t*) { return 0; }
uint64_t sv_sort(uint32_t*, uint64_t) { return 0; }
uint64_t sv_chase(const uint64_t*, uint64_t) { return 0; }
