// One-thread rate of the ChaCha20 kernel over a 1 MiB buffer, one pass per
// iteration, in MB/s (10^6 bytes per second), the unit of the "Encryption" row.
#include <benchmark/benchmark.h>

#include "fatal.h"
#include "kernels/chacha20.h"
#include "workload/inputs.h"

namespace {

constexpr double kBytesPerMegabyte = 1e6;
constexpr uint64_t kOnePass = 1;

void BM_chacha20_pass(benchmark::State& state) {
  auto* buf = static_cast<uint8_t*>(alloc_aligned(kCipherBytes));
  for (std::size_t i = 0; i < kCipherBytes; ++i) buf[i] = static_cast<uint8_t>(i);
  uint8_t key[kChaChaKeyBytes];
  for (std::size_t i = 0; i < kChaChaKeyBytes; ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  for (auto _ : state) benchmark::DoNotOptimize(sv_chacha20(buf, kCipherBytes, key, kOnePass));
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCipherBytes / kBytesPerMegabyte,
      benchmark::Counter::kIsRate);
  free_aligned(buf);
}
BENCHMARK(BM_chacha20_pass)->Unit(benchmark::kMillisecond);

}  // namespace
