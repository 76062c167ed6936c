// Packed SSE2 mixing kernel ("Extended Instructions").
#pragma once

#include <cstdint>

inline constexpr uint64_t kSimdStateBytesRead = 128;

// `steps` rounds of the packed integer and single-precision mixing loop over
// state read once from bytes 0..127 of `state`; returns a 32-bit checksum
// (high 32 bits zero), 0 for no steps.
uint64_t sv_simd(uint64_t steps, const uint8_t* state);
