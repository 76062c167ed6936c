// What preparing one thread's workspace costs (requests, source copies,
// shuffle and ring linking), what preparing all of them costs for a given
// processor count, and the latency of one dependent load of the pointer
// chase on a real 16 MiB ring.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include "fatal.h"
#include "kernels/sieve_sort_chase.h"
#include "workload/inputs.h"
#include "workload/workspace.h"

namespace {

// The shared sets are made once; building workspaces only reads them.
void ensure_inputs() {
  if (g_corpus == nullptr) generate_inputs();
}

// One workspace from its first request to its linked ring. Releasing it
// is not timed.
void BM_BuildWorkspace(benchmark::State& state) {
  ensure_inputs();
  for (auto _ : state) {
    Workspace ws;
    build_workspace(&ws);
    benchmark::DoNotOptimize(ws.chase_ring);
    state.PauseTiming();
    release_workspace(ws);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildWorkspace)->Unit(benchmark::kMillisecond);

// Resident memory of the process in MiB, from /proc/self/statm; 0 when
// it cannot be read.
double resident_mib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long total_pages = 0, resident_pages = 0;
  const int fields = std::fscanf(statm, "%lu %lu", &total_pages, &resident_pages);
  std::fclose(statm);
  if (fields != 2) return 0;
  return static_cast<double>(resident_pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Every workspace of a machine with range(0) logical processors, as the
// program prepares them: fresh memory, rings built by range(1) threads
// (0: as many as the program chooses; 1: one after another). Releasing is
// not timed. 192 workspaces hold 4.7 GB. resident_MiB is the process's
// resident memory right after preparation, the inputs included.
void BM_CreateWorkspaces(benchmark::State& state) {
  ensure_inputs();
  const int64_t saved_ncores = g_ncores;
  g_ncores = state.range(0);
  const std::size_t builders = state.range(1) == 0 ? ring_builder_count(g_ncores)
                                                   : static_cast<std::size_t>(state.range(1));
  const uint64_t stream_start = rng_state;
  double resident = 0;
  for (auto _ : state) {
    rng_state = stream_start;
    create_workspaces_with(builders);
    benchmark::DoNotOptimize(g_ws);
    state.PauseTiming();
    resident = resident_mib();
    release_workspaces();
    state.ResumeTiming();
  }
  state.counters["builders"] = static_cast<double>(builders);
  state.counters["resident_MiB"] = resident;
  state.counters["per_workspace"] = benchmark::Counter(
      static_cast<double>(g_ncores),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  rng_state = stream_start;
  g_ncores = saved_ncores;
}
BENCHMARK(BM_CreateWorkspaces)
    ->ArgNames({"workspaces", "builders"})
    ->ArgsProduct({{15, 64, 192}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The ring alone: index array, Sattolo shuffle, linking.
void BM_BuildChaseRing(benchmark::State& state) {
  ensure_inputs();
  uint64_t* ring = static_cast<uint64_t*>(alloc_aligned(kRingBytes));
  for (auto _ : state) {
    build_chase_ring(ring);
    benchmark::DoNotOptimize(ring);
    benchmark::ClobberMemory();
  }
  free_aligned(ring);
}
BENCHMARK(BM_BuildChaseRing)->Unit(benchmark::kMillisecond);

// One lap of the ring per iteration; the counter gives the time per
// dependent load.
void BM_ChaseStep(benchmark::State& state) {
  ensure_inputs();
  uint64_t* ring = static_cast<uint64_t*>(alloc_aligned(kRingBytes));
  build_chase_ring(ring);
  for (auto _ : state) benchmark::DoNotOptimize(sv_chase(ring, RING_ENTRIES));
  state.counters["per_step"] = benchmark::Counter(
      static_cast<double>(RING_ENTRIES),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  free_aligned(ring);
}
BENCHMARK(BM_ChaseStep)->Unit(benchmark::kMillisecond);

}  // namespace
