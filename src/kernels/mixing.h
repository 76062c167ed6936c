// Integer and floating-point mixing kernels: register-only loops over four
// state values, used by "Integer Math" and "Floating Point Math".
#pragma once

#include <cstdint>

// `steps` rounds of the 64-bit mixing loop (multiplies, 128-bit high
// products, shifts, rotations, byte swaps, one unsigned and one signed
// division); returns a ^ b ^ c ^ d of the final state, 0 for no steps.
uint64_t sv_int_math(uint64_t steps);

// `steps` rounds of the double-precision mixing loop; returns the bit pattern
// of (a + b) + (c + d), 0 for no steps.
uint64_t sv_fp_math(uint64_t steps);
