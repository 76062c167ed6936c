// Percentiles and ranks over ascending score lists.
#include "stats.h"

#include <algorithm>
#include <cmath>

// Reads figures off an already ascending list by position; nothing here sorts it or checks its
// order. spread_of takes its median and outer percentiles from the same interpolation, and an
// empty list gives zeros.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Four scores at p = 90 give position 3 * 0.9 = 2.7, which is 0.7 of the way from the third
  // score to the fourth.
  double position = static_cast<double>(sorted.size() - 1) * std::clamp(p, 0.0, 100.0) / 100.0;
  auto below = static_cast<std::size_t>(std::floor(position));
  // At p = 100 `below` is already the last index, so the cap keeps `above` inside the list.
  std::size_t above = std::min(below + 1, sorted.size() - 1);
  double fraction = position - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

double percentile_rank(const std::vector<double>& sorted, double score) {
  if (sorted.empty()) return 0;
  // For 10, 20, 20, 30 and a score of 20, `below` is 1 and `equal` is 2: 100 * (1 + 1) / 4 = 50.
  auto first = std::lower_bound(sorted.begin(), sorted.end(), score);
  auto last = std::upper_bound(first, sorted.end(), score);
  double below = static_cast<double>(first - sorted.begin());
  double equal = static_cast<double>(last - first);
  return 100.0 * (below + equal / 2.0) / static_cast<double>(sorted.size());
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
