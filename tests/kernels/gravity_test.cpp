// sv_physics: catches wrong pair sums, reordered or fused arithmetic, a
// position pass that uses old velocities, writes to pad or past count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/gravity.h"
#include "support/patterns.h"

namespace {

uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A signalling NaN with a payload: any arithmetic or copy through a double
// register that touches pad would be seen here.
constexpr uint64_t kPadSentinel = 0x7ff4dead0000beefULL;

Body body_at(double x, double y, double z, double mass, double vx = 0, double vy = 0,
             double vz = 0) {
  Body b{x, y, z, mass, vx, vy, vz, 0.0};
  std::memcpy(&b.pad, &kPadSentinel, sizeof b.pad);
  return b;
}

// Bit-exact field comparison: -0.0 against 0.0 or two NaNs must not pass.
void expect_same_bodies(const std::vector<Body>& want, const std::vector<Body>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double* w = &want[i].x;
    const double* g = &got[i].x;
    for (int f = 0; f < 8; ++f)
      EXPECT_EQ(bits_of(w[f]), bits_of(g[f])) << "body " << i << " field " << f;
  }
}

// Independent transcription: accelerations of all bodies first, into
// arrays, then all velocities, then all positions; std::sqrt and plain
// division. Same rounding sequence per pair, different structure.
uint64_t twin_physics(std::vector<Body>& bodies, std::size_t count, uint64_t steps) {
  if (count == 0 || steps == 0) return 0;
  const double dt = 1.0 / 128.0;
  const double eps2 = 1.0 / 16.0;
  std::vector<double> ax(count), ay(count), az(count);
  for (uint64_t step = 0; step < steps; ++step) {
    for (std::size_t i = 0; i < count; ++i) {
      ax[i] = ay[i] = az[i] = 0.0;
      for (std::size_t j = 0; j < count; ++j) {
        const double d[3] = {bodies[j].x - bodies[i].x, bodies[j].y - bodies[i].y,
                             bodies[j].z - bodies[i].z};
        double r2 = d[0] * d[0];
        r2 += d[1] * d[1];
        r2 += d[2] * d[2];
        r2 += eps2;
        const double inverse = 1.0 / std::sqrt(r2);
        const double strength = ((inverse * inverse) * inverse) * bodies[j].mass;
        ax[i] += d[0] * strength;
        ay[i] += d[1] * strength;
        az[i] += d[2] * strength;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      bodies[i].vx += ax[i] * dt;
      bodies[i].vy += ay[i] * dt;
      bodies[i].vz += az[i] * dt;
    }
    for (std::size_t i = 0; i < count; ++i) {
      bodies[i].x += bodies[i].vx * dt;
      bodies[i].y += bodies[i].vy * dt;
      bodies[i].z += bodies[i].vz * dt;
    }
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum = ((sum + bodies[i].vx) + bodies[i].vy) + bodies[i].vz;
  return bits_of(sum);
}

struct ExampleCase {
  const char* name;
  std::vector<Body> bodies;
  uint64_t count;
  uint64_t steps;
  uint64_t result;
  std::vector<Body> after;  // every field of every body, bit for bit
};

std::vector<ExampleCase> example_cases() {
  const Body moving = body_at(0, 0, 0, 1.0, 1, 2, 3);
  const Body resting = body_at(0.25, -0.5, 0.75, 0.8);
  const Body a = body_at(0, 0, 0, 1.0);
  const Body b = body_at(1, 0, 0, 0.5);
  Body a1 = a, b1 = b;
  a1.vx = 0.0035667003681813672;
  a1.x = 2.786484662641693e-05;
  b1.vx = -0.0071334007363627345;
  b1.x = 0.9999442703067472;
  Body moved = moving;
  moved.x = 0.0078125;
  moved.y = 0.015625;
  moved.z = 0.0234375;
  return {
      {"no bodies", {a, b}, 0, 5, 0, {a, b}},
      {"no steps", {a, b}, 2, 0, 0, {a, b}},
      {"one body at rest, one step", {resting}, 1, 1, 0, {resting}},
      {"one body at rest, many steps", {resting}, 1, 37, 0, {resting}},
      {"one moving body", {moving}, 1, 1, 0x4018000000000000ULL, {moved}},
      {"two bodies, one step", {a, b}, 2, 1, 0xbf6d37e9adf377a2ULL, {a1, b1}},
      // The third body lies past count: it must neither pull nor move.
      {"count excludes the tail", {a, b, moving}, 2, 1, 0xbf6d37e9adf377a2ULL, {a1, b1, moving}},
  };
}

TEST(Physics, ExamplesGiveExactBits) {
  for (const ExampleCase& c : example_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Body> bodies = c.bodies;
    EXPECT_EQ(c.result, sv_physics(bodies.data(), c.count, c.steps));
    expect_same_bodies(c.after, bodies);
  }
}

TEST(Physics, TwoBodiesTwoSteps) {
  std::vector<Body> bodies = {body_at(0, 0, 0, 1.0), body_at(1, 0, 0, 0.5)};
  EXPECT_EQ(0xbf7d387ba4ae8e5dULL, sv_physics(bodies.data(), 2, 2));
}

// A draw spread over [low, high): its top 53 bits as a fraction of one.
double draw_in(TestStream& stream, double low, double high) {
  return low + (high - low) * static_cast<double>(next_draw(stream) >> 11) * 0x1p-53;
}

// Fixed seeds, so the random sets are the same on every run. The fields are
// drawn one by one in order: argument order would leave it to the compiler.
std::vector<Body> random_bodies(std::size_t count, uint64_t seed) {
  TestStream s{seed};
  std::vector<Body> bodies;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = draw_in(s, -1, 1), y = draw_in(s, -1, 1), z = draw_in(s, -1, 1);
    const double mass = draw_in(s, 0.1, 1);
    const double vx = draw_in(s, -0.5, 0.5), vy = draw_in(s, -0.5, 0.5), vz = draw_in(s, -0.5, 0.5);
    bodies.push_back(body_at(x, y, z, mass, vx, vy, vz));
  }
  return bodies;
}

struct TwinCase {
  std::size_t count;
  uint64_t steps;
  uint64_t seed;
};

TEST(Physics, MatchesIndependentTwin) {
  const TwinCase cases[] = {
      {1, 3, 1}, {2, 1, 2}, {3, 2, 3}, {7, 5, 4}, {16, 3, 5}, {33, 2, 6}, {512, 1, 7},
  };
  for (const TwinCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " bodies, " << c.steps << " steps");
    std::vector<Body> kernel = random_bodies(c.count, c.seed);
    std::vector<Body> twin = kernel;
    EXPECT_EQ(twin_physics(twin, c.count, c.steps), sv_physics(kernel.data(), c.count, c.steps));
    expect_same_bodies(twin, kernel);
  }
}

// Two bodies on the same spot: the softening keeps the pull finite, and with
// zero offset it is exactly zero, so nothing moves.
TEST(Physics, CoincidentBodiesStayFinite) {
  std::vector<Body> bodies = {body_at(0.5, 0.5, 0.5, 1.0), body_at(0.5, 0.5, 0.5, 0.3)};
  const std::vector<Body> before = bodies;
  EXPECT_EQ(0u, sv_physics(bodies.data(), 2, 4));
  expect_same_bodies(before, bodies);
}

}  // namespace
