// One-thread rate of the match finder on the shared 4 MiB corpus, in MB/s
// (10^6 bytes per second), the unit of the "Compression" row.
#include <benchmark/benchmark.h>

#include "fatal.h"
#include "kernels/lz77.h"
#include "workload/inputs.h"

namespace {

constexpr double kBytesPerMegabyte = 1e6;

const uint8_t* corpus() {
  if (g_corpus == nullptr) generate_inputs();
  return g_corpus;
}

void BM_compress_corpus(benchmark::State& state) {
  const uint8_t* text = corpus();
  auto* table = static_cast<uint32_t*>(alloc_aligned(kLz77TableEntries * sizeof(uint32_t)));
  for (auto _ : state) benchmark::DoNotOptimize(sv_compress(text, kCorpusBytes, table));
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCorpusBytes / kBytesPerMegabyte,
      benchmark::Counter::kIsRate);
  free_aligned(table);
}
BENCHMARK(BM_compress_corpus)->Unit(benchmark::kMillisecond);

}  // namespace
