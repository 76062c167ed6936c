// Microbenchmarks of the register-only mixing kernels on one thread. The
// "per_step" counter is the time of one kernel step (shown in seconds with
// an SI prefix: "2.5n" is 2.5 ns).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kernels/mixing.h"

namespace {

// One adapter iteration of "Integer Math" or "Floating Point Math".
constexpr uint64_t kStepsPerCall = 100000;

const benchmark::Counter::Flags kTimePerUnit =
    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;

void BM_sv_int_math(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sv_int_math(kStepsPerCall));
  state.counters["per_step"] = benchmark::Counter(kStepsPerCall, kTimePerUnit);
}
BENCHMARK(BM_sv_int_math);

void BM_sv_fp_math(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sv_fp_math(kStepsPerCall));
  state.counters["per_step"] = benchmark::Counter(kStepsPerCall, kTimePerUnit);
}
BENCHMARK(BM_sv_fp_math);

}  // namespace
