// One measurement: calibrate until a single run lasts two seconds, repeat
// that count twice, require one checksum from all three, keep the fastest.

#include "measure/run_test.h"

#include <algorithm>

#include "clock.h"
#include "fatal.h"

namespace {

constexpr double kTinyRunSeconds = 0.001;   // below this, just grow by 8
constexpr double kAimSeconds = 2.6;         // each new count aims here
constexpr double kMinGrowth = 1.5;
constexpr double kMaxGrowth = 8.0;
constexpr int kTimedRuns = 2;               // after the last calibration run

// One dispatch between two clock readings and nothing else.
double timed_dispatch(const TestDef* def, uint64_t n, int threads, uint64_t* checksum) {
  const double start = now_seconds();
  *checksum = dispatch(def->run, n, threads);
  return now_seconds() - start;
}

// Millions of work units per second, summed over all threads; in double,
// left to right.
double rate_of(int threads, uint64_t n, double ops_per_iteration, double seconds) {
  return static_cast<double>(threads) * static_cast<double>(n) * ops_per_iteration / seconds /
         1000000;
}

double score_of(double rate, double reference_rate) { return rate / reference_rate * 10000; }

}  // namespace

bool long_enough(double seconds) { return seconds >= kCalibratedSeconds; }

// The monotonic clock never runs backwards, so `seconds` is finite and not
// negative: zero elapsed time takes the growth-by-8 branch. The products
// cannot overflow in practice: a count near 2^61 would run for years.
uint64_t next_iterations(uint64_t n, double seconds) {
  if (seconds < kTinyRunSeconds) return n * 8;
  double factor = kAimSeconds / seconds;
  if (factor < kMinGrowth)
    factor = kMinGrowth;
  else
    factor = std::min(factor, kMaxGrowth);
  return static_cast<uint64_t>(static_cast<double>(n) * factor) + 1;
}

TestResult* run_test(TestResult* out, const TestDef* def, int threads) {
  uint64_t n = def->base_iterations;
  uint64_t calibration_checksum = 0;
  double seconds = timed_dispatch(def, n, threads, &calibration_checksum);
  while (!long_enough(seconds)) {
    n = next_iterations(n, seconds);
    seconds = timed_dispatch(def, n, threads, &calibration_checksum);
  }

  // The last calibration run is the first of the three timed runs.
  double best = seconds;
  for (int run = 0; run < kTimedRuns; ++run) {
    uint64_t checksum = 0;
    const double run_seconds = timed_dispatch(def, n, threads, &checksum);
    if (checksum != calibration_checksum)
      fatal(kExitNondeterministic, "%s is non-deterministic (checksum %llu != %llu)\n", def->name,
            static_cast<unsigned long long>(checksum),
            static_cast<unsigned long long>(calibration_checksum));
    best = std::min(best, run_seconds);
  }

  out->rate = rate_of(threads, n, def->ops_per_iteration, best);
  out->score = score_of(out->rate, def->reference_rate);
  out->checksum = calibration_checksum;
  out->best_seconds = best;
  out->iterations = n;
  out->threads = threads;
  return out;
}
