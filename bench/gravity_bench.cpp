// One-thread rate of the gravity kernel on the workload's 512 bodies:
// items per second are pair evaluations per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernels/gravity.h"
#include "shared_inputs.h"

namespace {

constexpr uint64_t kPairsPerStep = uint64_t{kBodyCount} * kBodyCount;

// Like the adapter: fresh bodies copied in from the shared set, then the
// steps.
void BM_physics(benchmark::State& state) {
  ensure_inputs();
  std::vector<Body> bodies(kBodyCount);
  const uint64_t steps = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    std::memcpy(bodies.data(), g_bodies_src, kBodiesBytes);
    benchmark::DoNotOptimize(sv_physics(bodies.data(), kBodyCount, steps));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps * kPairsPerStep));
}
BENCHMARK(BM_physics)->Arg(1)->Arg(4);

}  // namespace
