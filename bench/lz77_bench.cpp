// One-thread rate of the match finder on the shared 4 MiB corpus, in MB/s
// (10^6 bytes per second), the unit of the "Compression" row.
#include <benchmark/benchmark.h>

#include "fatal.h"
#include "kernels/lz77.h"
#include "shared_inputs.h"

namespace {

constexpr double kBytesPerMegabyte = 1e6;

void BM_compress_corpus(benchmark::State& state) {
  ensure_inputs();
  auto* table = static_cast<uint32_t*>(alloc_aligned(kLz77TableEntries * sizeof(uint32_t)));
  for (auto _ : state) benchmark::DoNotOptimize(sv_compress(g_corpus, kCorpusBytes, table));
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCorpusBytes / kBytesPerMegabyte,
      benchmark::Counter::kIsRate);
  free_aligned(table);
}
BENCHMARK(BM_compress_corpus)->Unit(benchmark::kMillisecond);

}  // namespace
