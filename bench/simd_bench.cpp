// One-thread rate of the packed SSE2 mixing kernel on the workload's state:
// items per second are loop steps per second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kernels/simd.h"
#include "shared_inputs.h"

namespace {

constexpr uint64_t kStepsPerCall = 100000;  // one adapter iteration

void BM_simd(benchmark::State& state) {
  ensure_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(sv_simd(kStepsPerCall, g_simd_src));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kStepsPerCall));
}
BENCHMARK(BM_simd);

}  // namespace
