// Placeholder until this unit is written.
#include "kernels/mixing.h"
uint64_t sv_int_math(uint64_t) { return 0; }
uint64_t sv_fp_math(uint64_t) { return 0; }
