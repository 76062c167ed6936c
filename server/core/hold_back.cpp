// The hold-back rule. Three tests, in order:
//  1. more cores than threads: no processor has that, so the host text was
//     edited or misread;
//  2. with at least kMinPeers earlier scores, a score whose robust z-score
//     |score - median| / spread exceeds kMaxDeviations, where spread is
//     1.4826 * MAD (the standard deviation for normal data), but never less
//     than kSpreadFloor of the median: identical peers give MAD == 0, and
//     without the floor any change of the last digit would be held;
//  3. whatever the model's count, a score per thread more than
//     kCeilingFactor times the version's ceiling: the highest per-thread
//     median among models with at least kMinPeers results. Test 2 cannot
//     judge a model's first results, so one upload of a made-up score on
//     a new model name would otherwise top the leaderboard.
// The ceiling's factor, from seeded data of ordinary machines: single
// results reach at most 1.8 times the ceiling of their version (an older
// version, whose sample holds fewer fast models), 1.15 times on the newest;
// a machine without SMT scores about 1.6 times per thread what one with it
// does. 4 leaves room for both and for years of faster processors, while a
// made-up score is usually thousands of times too high.
// Median and MAD are used rather than mean and standard deviation because a
// few faked scores would move those enough to hide themselves. Both
// directions are held: a score far below its model's is as likely to come
// from a wrong model text as one far above, and either would skew the
// model's figures.

#include "hold_back.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "version_order.h"

namespace {

constexpr std::size_t kMinPeers = kEstablishedResults;
constexpr double kMaxDeviations = 6.0;
constexpr double kNormalScale = 1.4826;
constexpr double kSpreadFloor = 0.05;
constexpr double kCeilingFactor = 4.0;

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

// The reason texts are short; 400 bytes hold the longest with room.
constexpr std::size_t kReasonBytes = 400;

std::string from_buffer(const char* text, int length) {
  return length < 0 ? std::string() : std::string(text);
}

bool beyond_model(const Submission& s, const HoldFigures& f) {
  return f.judges && std::fabs(s.score - f.median) / f.spread > kMaxDeviations;
}

// Zero threads cannot pass the request's checks; counted as one, so that
// the rule never divides by zero.
double per_thread(double score, int64_t threads) {
  return score / static_cast<double>(threads > 0 ? threads : 1);
}

// Whose models the reason names: a version without a ceiling of its own
// is judged by the newest established one's (ceiling_for).
bool own_ceiling(const Submission& s, const VersionCeiling& c) {
  return c.version.empty() || c.version == s.sarvolin_version;
}

bool beyond_ceiling(const Submission& s, const VersionCeiling& c) {
  return c.judges && per_thread(s.score, s.cpu_threads) > kCeilingFactor * c.per_thread;
}

}  // namespace

std::map<std::string, VersionCeiling> version_ceilings(
    const std::vector<ThreadGroupMedian>& groups) {
  // Each model's highest per-thread median over its thread counts.
  std::map<std::pair<std::string, std::string>, double> models;
  for (const ThreadGroupMedian& g : groups) {
    if (g.counted < kCeilingMinResults) continue;
    const auto [it, added] = models.emplace(std::make_pair(g.version, g.model_key), 0.0);
    it->second = std::max(it->second, per_thread(g.median, g.threads));
  }
  std::map<std::string, VersionCeiling> ceilings;
  for (const auto& [model, value] : models) {
    VersionCeiling& c = ceilings[model.first];
    c.version = model.first;
    c.per_thread = std::max(c.per_thread, value);
    ++c.models;
    c.judges = c.models >= kEstablishedModels && c.per_thread > 0;
  }
  return ceilings;
}

const VersionCeiling& ceiling_for(const std::map<std::string, VersionCeiling>& ceilings,
                                  const std::string& version) {
  static const VersionCeiling kNone;
  const auto own = ceilings.find(version);
  if (own != ceilings.end() && own->second.judges) return own->second;
  const VersionCeiling* newest = &kNone;
  std::string_view newest_version;
  for (const auto& [v, c] : ceilings) {
    if (!c.judges || (newest->judges && !version_less(newest_version, v))) continue;
    newest = &c;
    newest_version = v;
  }
  return *newest;
}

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

bool held_by(const Submission& s, const HoldFigures& f, const VersionCeiling& c) {
  return s.cpu_cores > s.cpu_threads || beyond_model(s, f) || beyond_ceiling(s, c);
}

HoldVerdict judge_against(const Submission& s, const HoldFigures& f, const VersionCeiling& c) {
  if (!held_by(s, f, c)) return {};
  char text[kReasonBytes];
  if (s.cpu_cores > s.cpu_threads) {
    const int length = std::snprintf(
        text, sizeof text, "Held back: %lld cores but only %lld threads, which no processor has.",
        static_cast<long long>(s.cpu_cores), static_cast<long long>(s.cpu_threads));
    return {true, from_buffer(text, length)};
  }
  if (!beyond_model(s, f)) {
    const int length = std::snprintf(
        text, sizeof text,
        "Held back: %.2f per thread (the score %.2f over %lld threads) is more than %.0f times "
        "%.2f, the highest per-thread median of the %zu models of %s%s with at least %zu "
        "results%s.",
        per_thread(s.score, s.cpu_threads), s.score, static_cast<long long>(s.cpu_threads),
        kCeilingFactor, c.per_thread, c.models, own_ceiling(s, c) ? "this version" : "sarvolin ",
        own_ceiling(s, c) ? "" : c.version.c_str(), kMinPeers,
        own_ceiling(s, c) ? "" : " (this version has too few such models)");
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

HoldVerdict judge_result(const Submission& s, const std::vector<double>& peers,
                         const VersionCeiling& ceiling) {
  return judge_against(s, hold_figures(peers), ceiling);
}
