// Direct-sum gravity: every body is pulled by every body (itself included,
// which adds exactly zero), one ordered pair at a time in scalar double
// precision, and the system advances by semi-implicit Euler steps.
// One step: a velocity pass over all count x count pairs, whose accelerations
// stay in registers and reach each velocity once, then a position pass that
// moves every body with its new velocity.
// Checksum: the bit pattern of the sum of all final velocity components,
// added body by body in the order vx, vy, vz.

#include "kernels/gravity.h"

#include <cstring>

namespace {

constexpr double kTimeStep = 0.0078125;  // 2^-7: exact, so dt products round once
constexpr double kSoftening = 0.0625;    // 2^-4 added to r^2: no division by zero,
                                         // even for a body paired with itself
constexpr double kOne = 1.0;

// The correctly rounded square root as the one sqrtsd instruction, in place.
// std::sqrt adds a compare and a branch to a call that sets errno for
// negative input, which r2 (at least the softening) never is; the intrinsic
// first clears the upper half of the register, an extra instruction per pair.
static inline double exact_sqrt(double value) {
  asm("sqrtsd %0, %0" : "+x"(value));
  return value;
}

// The three accelerations on the body at (xi, yi, zi); the loop reads x, y,
// z and mass of every body and writes nothing.
struct Acceleration {
  double ax, ay, az;
};

static inline Acceleration pull_on(const Body* bodies, uint64_t count, double xi, double yi,
                                   double zi) {
  double ax = 0.0, ay = 0.0, az = 0.0;
  for (uint64_t j = 0; j < count; ++j) {
    const Body& other = bodies[j];
    const double dx = other.x - xi;
    const double dy = other.y - yi;
    const double dz = other.z - zi;
    double r2 = dx * dx;
    r2 = r2 + dy * dy;
    r2 = r2 + dz * dz;
    r2 = r2 + kSoftening;
    const double inv = kOne / exact_sqrt(r2);
    double s = inv * inv;
    s = s * inv;
    s = s * other.mass;
    ax = ax + dx * s;
    ay = ay + dy * s;
    az = az + dz * s;
  }
  return {ax, ay, az};
}

// Positions and masses are only read here, so updating velocities in place
// cannot change the pull on a later body of the same step.
static inline void update_velocities(Body* bodies, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    Body& body = bodies[i];
    const Acceleration a = pull_on(bodies, count, body.x, body.y, body.z);
    body.vx = body.vx + a.ax * kTimeStep;
    body.vy = body.vy + a.ay * kTimeStep;
    body.vz = body.vz + a.az * kTimeStep;
  }
}

static inline void update_positions(Body* bodies, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    Body& body = bodies[i];
    body.x = body.x + body.vx * kTimeStep;
    body.y = body.y + body.vy * kTimeStep;
    body.z = body.z + body.vz * kTimeStep;
  }
}

static inline uint64_t velocity_sum_bits(const Body* bodies, uint64_t count) {
  double sum = 0.0;
  for (uint64_t i = 0; i < count; ++i) {
    sum = sum + bodies[i].vx;
    sum = sum + bodies[i].vy;
    sum = sum + bodies[i].vz;
  }
  uint64_t bits;
  std::memcpy(&bits, &sum, sizeof bits);
  return bits;
}

}  // namespace

uint64_t sv_physics(Body* bodies, uint64_t count, uint64_t steps) {
  if (count == 0 || steps == 0) return 0;
  for (uint64_t step = 0; step < steps; ++step) {
    update_velocities(bodies, count);
    update_positions(bodies, count);
  }
  return velocity_sum_bits(bodies, count);
}
