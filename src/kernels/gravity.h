// Direct-sum gravity kernel ("Physics") and its body record.
#pragma once

#include <cstdint>

// One body, 64 bytes; arrays of bodies are back to back with no gap.
struct Body {
  double x, y, z;
  double mass;
  double vx, vy, vz;
  double pad;  // never read or written by the kernel
};
static_assert(sizeof(Body) == 64);

// Advances `count` bodies by `steps` semi-implicit Euler steps over all
// ordered pairs; returns the bit pattern of the sum of the final velocity
// components, 0 when count or steps is 0.
uint64_t sv_physics(Body* bodies, uint64_t count, uint64_t steps);
