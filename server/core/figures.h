// The counts the server shows an operator (its /metrics): plain atomics
// that the code they count adds to where it happens, in relaxed order,
// since a figure read a moment late is still a true count. Counting costs
// an atomic add or two, never a lock. The figures are the process's: every
// store and server in one process adds to the same ones.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// A Prometheus histogram: the count of values at most each bound, then of
// all, and their sum. Values are kept per bucket and added up when read.
inline constexpr std::size_t kMaxBuckets = 16;

struct Histogram {
  const double* bounds = nullptr;  // ascending upper bounds, kMaxBuckets at most
  std::size_t bound_count = 0;
  // Values added into the sum in units of 1/scale, so that an integer sum
  // keeps microseconds of seconds, or whole rows.
  double scale = 1;
  std::array<std::atomic<uint64_t>, kMaxBuckets + 1> buckets{};  // the last: above every bound
  std::atomic<uint64_t> sum{0};
};

// Bounds in seconds for a request's or a commit's time: half a millisecond
// to ten seconds, the handling deadline.
extern const double kSecondsBounds[14];

void set_bounds(Histogram* h, const double* bounds, std::size_t count, double scale);
// Counts `value` (negative values as 0). Any thread.
void observe(Histogram* h, double value);

// What a value read back is: the bucket counts made cumulative, as the
// text format gives them.
struct HistogramReading {
  std::array<uint64_t, kMaxBuckets + 1> at_most{};  // at_most[i]: values <= bounds[i]; last: all
  uint64_t count = 0;
  double sum = 0;
};
HistogramReading read_histogram(const Histogram& h);

// The store's: how many uploads each batch committed together, and how
// long its transaction took, the replay check included.
struct StoreFigures {
  Histogram batch_rows;
  Histogram commit_seconds;
};
StoreFigures& store_figures();
