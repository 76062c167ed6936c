// One-thread rate of the ChaCha20 kernel over the workload's 1 MiB cipher
// input and key, one pass per iteration, in MB/s (10^6 bytes per second),
// the unit of the "Encryption" row.
#include <benchmark/benchmark.h>

#include <cstring>

#include "fatal.h"
#include "kernels/chacha20.h"
#include "shared_inputs.h"

namespace {

constexpr double kBytesPerMegabyte = 1e6;
constexpr uint64_t kOnePass = 1;

// Like the adapter, the buffer is copied from the source once and then
// encrypted in place, pass after pass.
void BM_chacha20_pass(benchmark::State& state) {
  ensure_inputs();
  auto* buf = static_cast<uint8_t*>(alloc_aligned(kCipherBytes));
  std::memcpy(buf, g_cipher_src, kCipherBytes);
  for (auto _ : state) benchmark::DoNotOptimize(sv_chacha20(buf, kCipherBytes, g_key, kOnePass));
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCipherBytes / kBytesPerMegabyte,
      benchmark::Counter::kIsRate);
  free_aligned(buf);
}
BENCHMARK(BM_chacha20_pass)->Unit(benchmark::kMillisecond);

}  // namespace
