// Placeholder until this unit is written.
#include "kernels/simd.h"
uint64_t sv_simd(uint64_t, const uint8_t*) { return 0; }
