// Placeholder until this unit is written.
#include "kernels/chacha20.h"
uint64_t sv_chacha20(uint8_t*, uint64_t, const uint8_t*, uint64_t) { return 0; }
