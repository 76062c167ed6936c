// One-thread rate of the gravity kernel on the workload's 512 bodies:
// items per second are pair evaluations per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernels/gravity.h"

namespace {

constexpr uint64_t kBodies = 512;          // the workload's body count
constexpr uint64_t kPairsPerStep = kBodies * kBodies;

// Bodies on the workload's grid (positions in [-1, 0.999] in steps of
// 0.001, masses in [0.1, 0.999]), from a local SplitMix64 stream.
std::vector<Body> grid_bodies() {
  uint64_t state = 0x5eed;
  auto draw = [&state] {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::vector<Body> bodies(kBodies);
  for (Body& b : bodies) {
    b.x = static_cast<double>(draw() % 2000) / 1000.0 - 1.0;
    b.y = static_cast<double>(draw() % 2000) / 1000.0 - 1.0;
    b.z = static_cast<double>(draw() % 2000) / 1000.0 - 1.0;
    b.mass = static_cast<double>(draw() % 900) / 1000.0 + 0.1;
    b.vx = b.vy = b.vz = b.pad = 0.0;
  }
  return bodies;
}

// Like the adapter: fresh bodies copied in, then the steps.
void BM_physics(benchmark::State& state) {
  const std::vector<Body> source = grid_bodies();
  std::vector<Body> bodies(kBodies);
  const uint64_t steps = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    std::memcpy(bodies.data(), source.data(), kBodies * sizeof(Body));
    benchmark::DoNotOptimize(sv_physics(bodies.data(), kBodies, steps));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * steps * kPairsPerStep));
}
BENCHMARK(BM_physics)->Arg(1)->Arg(4);

}  // namespace
