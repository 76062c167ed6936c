// The hold-back rule. Two tests, in order:
//  1. more cores than threads: no processor has that, so the host text was
//     edited or misread;
//  2. with at least kMinPeers earlier scores, a score whose robust z-score
//     |score - median| / spread exceeds kMaxDeviations, where spread is
//     1.4826 * MAD (the standard deviation for normal data), but never less
//     than kSpreadFloor of the median: identical peers give MAD == 0, and
//     without the floor any change of the last digit would be held.
// Median and MAD are used rather than mean and standard deviation because a
// few faked scores would move those enough to hide themselves. Both
// directions are held: a score far below its model's is as likely to come
// from a wrong model text as one far above, and either would skew the
// model's figures.

#include "hold_back.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::size_t kMinPeers = 10;
constexpr double kMaxDeviations = 6.0;
constexpr double kNormalScale = 1.4826;
constexpr double kSpreadFloor = 0.05;

// The middle of ascending values: the mean of the middle pair when their
// count is even.
double middle_of_sorted(const std::vector<double>& a) {
  const std::size_t mid = a.size() / 2;
  return a.size() % 2 == 1 ? a[mid] : (a[mid - 1] + a[mid]) / 2;
}

// The median absolute deviation from `median`: the deviations below and
// above the median each grow away from it, so the k-th smallest of them all
// comes from merging the two runs outward, as far as the middle.
double mad_of_sorted(const std::vector<double>& a, double median) {
  const std::size_t n = a.size();
  std::size_t below = static_cast<std::size_t>(
      std::lower_bound(a.begin(), a.end(), median) - a.begin());  // a[below - 1] < median
  std::size_t above = below;                                        // a[above] >= median
  const std::size_t wanted = n / 2 + 1;  // the deviations up to the middle
  double previous = 0;
  double last = 0;
  for (std::size_t taken = 0; taken < wanted; ++taken) {
    const double down = below > 0 ? std::fabs(a[below - 1] - median) : INFINITY;
    const double up = above < n ? std::fabs(a[above] - median) : INFINITY;
    previous = last;
    if (up <= down) {
      last = up;
      ++above;
    } else {
      last = down;
      --below;
    }
  }
  return n % 2 == 1 ? last : (previous + last) / 2;
}

// The reason texts are short; 320 bytes hold the longest with room.
constexpr std::size_t kReasonBytes = 320;

std::string from_buffer(const char* text, int length) {
  return length < 0 ? std::string() : std::string(text);
}

}  // namespace

HoldFigures hold_figures(const std::vector<double>& peers) {
  std::vector<double> ascending = peers;
  std::sort(ascending.begin(), ascending.end());
  return hold_figures_of_sorted(ascending);
}

HoldFigures hold_figures_of_sorted(const std::vector<double>& a) {
  HoldFigures f;
  f.peers = a.size();
  if (a.size() < kMinPeers) return f;
  f.median = middle_of_sorted(a);
  const double mad = mad_of_sorted(a, f.median);
  f.spread = std::max(kNormalScale * mad, kSpreadFloor * f.median);
  f.judges = f.spread > 0;
  return f;
}

bool held_by(const Submission& s, const HoldFigures& f) {
  if (s.cpu_cores > s.cpu_threads) return true;
  return f.judges && std::fabs(s.score - f.median) / f.spread > kMaxDeviations;
}

HoldVerdict judge_against(const Submission& s, const HoldFigures& f) {
  if (!held_by(s, f)) return {};
  char text[kReasonBytes];
  if (s.cpu_cores > s.cpu_threads) {
    const int length = std::snprintf(
        text, sizeof text, "Held back: %lld cores but only %lld threads, which no processor has.",
        static_cast<long long>(s.cpu_cores), static_cast<long long>(s.cpu_threads));
    return {true, from_buffer(text, length)};
  }
  const double z = std::fabs(s.score - f.median) / f.spread;
  const int length = std::snprintf(
      text, sizeof text,
      "Held back: the score %.2f is %.1f spreads from the median %.2f of %zu earlier results for "
      "this model and version (spread %.2f, the larger of 1.4826 x MAD and 5%% of the median; "
      "the limit is %.0f).",
      s.score, z, f.median, f.peers, f.spread, kMaxDeviations);
  return {true, from_buffer(text, length)};
}

HoldVerdict judge_result(const Submission& s, const std::vector<double>& peers) {
  return judge_against(s, hold_figures(peers));
}
