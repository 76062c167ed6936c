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
#include "shared_inputs.h"

namespace {

constexpr uint64_t kSieveLimit = 2000000;           // one "Prime Numbers" iteration
constexpr uint64_t kFirstCounted = 2;               // 0 and 1 are never primes

const benchmark::Counter::Flags kTimePerUnit =
    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;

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

// Like the adapter, every sort starts from a fresh copy of the program's
// own keys; the 4 MiB copy is part of the measured time there and here.
void BM_sv_sort(benchmark::State& state) {
  ensure_inputs();
  auto* keys = static_cast<uint32_t*>(alloc_aligned(kSortBytes));
  for (auto _ : state) {
    std::memcpy(keys, g_sort_src, kSortBytes);
    benchmark::DoNotOptimize(sv_sort(keys, kSortKeyCount));
  }
  state.counters["per_key"] = benchmark::Counter(kSortKeyCount, kTimePerUnit);
  free_aligned(keys);
}
BENCHMARK(BM_sv_sort)->Unit(benchmark::kMillisecond);

}  // namespace
