// Calibration, timing, checksum agreement and scoring of one catalogue row
// at one thread count.
#pragma once

#include <cstdint>

#include "measure/catalogue.h"

struct TestResult {
  double rate;            // millions of units per second, all threads
  double score;           // rate / reference_rate * 10000
  uint64_t checksum;      // of the last calibration run and both timed runs
  double best_seconds;    // shortest of the three runs
  uint64_t iterations;    // calibrated count, per thread
  int threads;
};

inline constexpr double kCalibratedSeconds = 2.0;

// True once a run of `seconds` is long enough to end calibration.
bool long_enough(double seconds);

// The next iteration count after a run of n iterations that lasted `seconds`
// (shorter than kCalibratedSeconds).
uint64_t next_iterations(uint64_t n, double seconds);

// Measures `def` on `threads` threads (1 <= threads <= g_ncores) into `out`.
// Exits with status 2 when a timed run's checksum differs from calibration's.
TestResult* run_test(TestResult* out, const TestDef* def, int threads);
