// Makes chosen memory requests fail, in suites linked with
// --wrap=posix_memalign, to drive the out-of-memory path for real.
#pragma once

#include <cstddef>

// The next request of exactly `bytes` bytes fails (posix_memalign returns
// ENOMEM), once.
void fail_next_allocation_of(std::size_t bytes);

// The request numbered `ordinal` (1 = the next one) fails, once.
void fail_allocation_number(int ordinal);

// Clears any armed failure.
void reset_allocation_failures();

// Requests seen since the last reset, failed ones included.
int allocations_seen();
