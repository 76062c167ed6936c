// The statistics the pages show, as pure functions over sorted scores.
// Percentiles interpolate linearly between the two nearest ranks (the
// sample at rank (n-1)*p/100 counted from 0), so the median of an even
// count is the mean of the two middle scores. A percentile rank counts
// ties as half below: 100 * (below + equal/2) / n, so a score equal to
// every other one stands at the 50th percentile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Fewer results than this give no percentile rank: the pages say so.
inline constexpr std::size_t kMinResultsForRank = 10;

// `sorted` ascending and not empty; `p` in [0, 100].
double percentile(const std::vector<double>& sorted, double p);
inline double median(const std::vector<double>& sorted) { return percentile(sorted, 50.0); }

// The rank of `score` among `sorted` (ascending, not empty), in [0, 100].
double percentile_rank(const std::vector<double>& sorted, double score);

// The figures of one group of results.
struct Spread {
  std::size_t count = 0;
  double median = 0;
  double p10 = 0;
  double p90 = 0;
  double best = 0;
};
// `sorted` ascending; a zero count when empty.
Spread spread_of(const std::vector<double>& sorted);
