// Placeholder until this unit is written.
#include "kernels/lz77.h"
uint64_t sv_compress(const uint8_t*, uint64_t, uint32_t*) { return 0; }
