// Microbenchmarks of the sieve (whole, and its counting pass alone) and the
// heapsort on one thread, at the sizes that "Prime Numbers" and "Sorting"
// use. The time per call is the benchmark time; "per_number" and "per_key"
// divide it by the sieve limit and the key count (shown in seconds with an
// SI prefix: "1.2n" is 1.2 ns).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "fatal.h"
#include "kernels/sieve_sort_chase.h"

namespace {

constexpr uint64_t kSieveLimit = 2000000;           // one "Prime Numbers" iteration
constexpr uint64_t kFirstCounted = 2;               // 0 and 1 are never primes
constexpr uint64_t kSortKeys = uint64_t{1} << 20;    // one "Sorting" iteration

// Fixed pseudo-random keys, so that every run sorts the same input.
constexpr uint64_t kKeySeed = 0x243f6a8885a308d3;

const benchmark::Counter::Flags kTimePerUnit =
    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

void BM_sv_primes(benchmark::State& state) {
  auto* sieve = static_cast<uint8_t*>(alloc_aligned(kSieveLimit));
  for (auto _ : state) benchmark::DoNotOptimize(sv_primes(kSieveLimit, sieve));
  state.counters["per_number"] = benchmark::Counter(kSieveLimit, kTimePerUnit);
  free_aligned(sieve);
}
BENCHMARK(BM_sv_primes)->Unit(benchmark::kMillisecond);

// The counting pass of one call on its own, over a finished sieve: the
// share of BM_sv_primes that the packed compare takes.
void BM_sv_primes_count(benchmark::State& state) {
  auto* sieve = static_cast<uint8_t*>(alloc_aligned(kSieveLimit));
  benchmark::DoNotOptimize(sv_primes(kSieveLimit, sieve));
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_clear_bytes(sieve + kFirstCounted, kSieveLimit - kFirstCounted));
    benchmark::ClobberMemory();
  }
  state.counters["per_number"] = benchmark::Counter(kSieveLimit, kTimePerUnit);
  free_aligned(sieve);
}
BENCHMARK(BM_sv_primes_count)->Unit(benchmark::kMicrosecond);

// Like the adapter, every sort starts from a fresh copy of the keys; the
// 4 MiB copy is part of the measured time there and here.
void BM_sv_sort(benchmark::State& state) {
  const std::size_t bytes = kSortKeys * sizeof(uint32_t);
  auto* source = static_cast<uint32_t*>(alloc_aligned(bytes));
  auto* keys = static_cast<uint32_t*>(alloc_aligned(bytes));
  uint64_t seed = kKeySeed;
  for (uint64_t i = 0; i < kSortKeys; ++i) source[i] = static_cast<uint32_t>(splitmix64(seed));
  for (auto _ : state) {
    std::memcpy(keys, source, bytes);
    benchmark::DoNotOptimize(sv_sort(keys, kSortKeys));
  }
  state.counters["per_key"] = benchmark::Counter(kSortKeys, kTimePerUnit);
  free_aligned(keys);
  free_aligned(source);
}
BENCHMARK(BM_sv_sort)->Unit(benchmark::kMillisecond);

}  // namespace
