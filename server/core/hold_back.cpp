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

double median_of(std::vector<double> values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

// The reason texts are short; 320 bytes hold the longest with room.
constexpr std::size_t kReasonBytes = 320;

std::string from_buffer(const char* text, int length) {
  return length < 0 ? std::string() : std::string(text);
}

}  // namespace

HoldFigures hold_figures(const std::vector<double>& peers) {
  HoldFigures f;
  f.peers = peers.size();
  if (peers.size() < kMinPeers) return f;
  f.median = median_of(peers);
  std::vector<double> deviations;
  deviations.reserve(peers.size());
  for (double p : peers) deviations.push_back(std::fabs(p - f.median));
  const double mad = median_of(std::move(deviations));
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
