// Placeholder until this unit is written.
#include "kernels/gravity.h"
uint64_t sv_physics(Body*, uint64_t, uint64_t) { return 0; }
