// Histograms and the store's figures.
#include "figures.h"

#include <cmath>

const double kSecondsBounds[14] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                   0.1,    0.25,  0.5,    1,     2.5,  5,     10};

namespace {

// A batch holds 512 uploads at most (group_commit.cpp).
constexpr double kBatchRowsBounds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr double kMicroseconds = 1e6;

StoreFigures* make_store_figures() {
  auto* f = new StoreFigures;
  set_bounds(&f->batch_rows, kBatchRowsBounds, std::size(kBatchRowsBounds), 1);
  set_bounds(&f->commit_seconds, kSecondsBounds, std::size(kSecondsBounds), kMicroseconds);
  return f;
}

}  // namespace

void set_bounds(Histogram* h, const double* bounds, std::size_t count, double scale) {
  h->bounds = bounds;
  h->bound_count = count < kMaxBuckets ? count : kMaxBuckets;
  h->scale = scale;
}

void observe(Histogram* h, double value) {
  // NaN and negatives count as 0: a clock read twice never goes back.
  if (!(value > 0)) value = 0;
  std::size_t i = 0;
  while (i < h->bound_count && value > h->bounds[i]) ++i;
  h->buckets[i].fetch_add(1, std::memory_order_relaxed);
  h->sum.fetch_add(static_cast<uint64_t>(std::llround(value * h->scale)),
                   std::memory_order_relaxed);
}

HistogramReading read_histogram(const Histogram& h) {
  HistogramReading r;
  uint64_t running = 0;
  for (std::size_t i = 0; i <= h.bound_count; ++i) {
    running += h.buckets[i].load(std::memory_order_relaxed);
    r.at_most[i] = running;
  }
  // The total is the buckets' own sum, so that +Inf and _count always
  // agree even while values are being added.
  r.count = running;
  r.sum = static_cast<double>(h.sum.load(std::memory_order_relaxed)) / h.scale;
  return r;
}

// Made once and kept for the process's life: its threads may still count
// while the process exits.
StoreFigures& store_figures() {
  static StoreFigures* figures = make_store_figures();
  return *figures;
}
