// One-thread rate of the packed SSE2 mixing kernel: items per second are
// loop steps per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kernels/simd.h"

namespace {

constexpr uint64_t kStepsPerCall = 100000;  // one adapter iteration
constexpr std::size_t kStateBytes = 256;

// Random bytes, like the workload's state, from a local SplitMix64 stream.
std::vector<uint8_t> random_state() {
  uint64_t seed = 0x5eed;
  std::vector<uint8_t> bytes(kStateBytes);
  for (uint8_t& b : bytes) {
    uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    b = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return bytes;
}

void BM_simd(benchmark::State& state) {
  const std::vector<uint8_t> bytes = random_state();
  for (auto _ : state) benchmark::DoNotOptimize(sv_simd(kStepsPerCall, bytes.data()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStepsPerCall));
}
BENCHMARK(BM_simd);

}  // namespace
