// Percentiles and ranks over ascending score lists.
#include "stats.h"

#include <algorithm>
#include <cmath>

#include "score_figures.h"

// The place and the rank's formula are the store's own (score_figures.h), so that
// its exact figures over the database and these over a list are one rule.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const PercentilePlace place = percentile_place(static_cast<int64_t>(sorted.size()), p);
  return percentile_between(sorted[static_cast<std::size_t>(place.below)],
                            sorted[static_cast<std::size_t>(place.above)], place.fraction);
}

double percentile_rank(const std::vector<double>& sorted, double score) {
  if (sorted.empty()) return 0;
  auto first = std::lower_bound(sorted.begin(), sorted.end(), score);
  auto last = std::upper_bound(first, sorted.end(), score);
  return rank_percent(first - sorted.begin(), last - first, static_cast<int64_t>(sorted.size()));
}

Spread spread_of(const std::vector<double>& sorted) {
  Spread s;
  s.count = sorted.size();
  if (sorted.empty()) return s;
  s.median = median(sorted);
  s.p10 = percentile(sorted, 10);
  s.p90 = percentile(sorted, 90);
  s.best = sorted.back();
  return s;
}
