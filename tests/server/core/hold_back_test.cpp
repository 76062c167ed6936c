// judge_result: catches an implausible result that is not held, a plausible
// one that is, and a reason that does not name the rule and its figures;
// the versions' ceilings: a made-up score on a new model that is not held,
// and a generated ordinary machine that is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hold_back.h"
#include "seed.h"
#include "upload_rules.h"

namespace {

Submission result(double score, int64_t cores = 8, int64_t threads = 16) {
  Submission s;
  s.cpu = "Chip";
  s.sarvolin_version = "1.0.0";
  s.cpu_cores = cores;
  s.cpu_threads = threads;
  s.score = score;
  return s;
}

// Twenty peers around 1000 with a MAD of 100: spread 1.4826 * 100 = 148.26
// (above the 5% floor), so six spreads reach 889.56.
std::vector<double> spread_peers() {
  std::vector<double> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(900);
    peers.push_back(1100);
  }
  return peers;
}

struct HoldCase {
  const char* name;
  Submission submission;
  std::vector<double> peers;
  bool held;
};

TEST(JudgeResult, HoldsWhatThePeersMakeImplausible) {
  const std::vector<double> nine(9, 1000.0);
  const std::vector<double> ten(10, 1000.0);
  const HoldCase cases[] = {
      {"no_peers", result(1e9), {}, false},
      {"nine_peers_too_few", result(1e9), nine, false},
      {"ten_peers_far_above", result(1e9), ten, true},
      {"more_cores_than_threads", result(1000, 16, 8), {}, true},
      {"cores_equal_threads", result(1000, 8, 8), {}, false},
      // MAD == 0: the floor of 5% of the median makes the limit 1300 / 700.
      {"identical_peers_same_score", result(1000), ten, false},
      {"identical_peers_within_floor", result(1299), ten, false},
      {"identical_peers_beyond_floor", result(1301), ten, true},
      {"identical_peers_far_below", result(699), ten, true},
      // MAD 100: limits 1000 +- 889.56.
      {"spread_within", result(1889), spread_peers(), false},
      {"spread_beyond", result(1890), spread_peers(), true},
      {"spread_within_below", result(111), spread_peers(), false},
      {"spread_below", result(110), spread_peers(), true},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HoldVerdict v = judge_result(c.submission, c.peers);
    EXPECT_EQ(v.held, c.held) << v.reason;
    EXPECT_EQ(v.reason.empty(), !c.held) << v.reason;
  }
}

TEST(JudgeResult, AFewFakedPeersDoNotHideAFakedScore) {
  // Four fakes among sixteen honest scores move a mean and a standard
  // deviation enough to accept a fifth; the median and MAD barely move.
  std::vector<double> peers(16, 1000.0);
  for (int i = 0; i < 4; ++i) peers.push_back(50000);
  EXPECT_TRUE(judge_result(result(50000), peers).held);
  EXPECT_FALSE(judge_result(result(1010), peers).held);
}

TEST(JudgeResult, ReasonNamesTheRuleAndItsFigures) {
  const HoldVerdict threads = judge_result(result(1000, 16, 8), {});
  EXPECT_EQ(threads.reason, "Held back: 16 cores but only 8 threads, which no processor has.");
  const HoldVerdict score = judge_result(result(2000), std::vector<double>(10, 1000.0));
  EXPECT_EQ(score.reason,
            "Held back: the score 2000.00 is 20.0 spreads from the median 1000.00 of 10 earlier "
            "results for this model and version (spread 50.00, the larger of 1.4826 x MAD and 5% "
            "of the median; the limit is 6).");
}

TEST(JudgeResult, EvenCountMedianIsTheMeanOfTheMiddlePair) {
  // Median 1500 (not 1000 or 2000), floor spread 75: 1500 + 6 * 75 = 1950.
  std::vector<double> peers(5, 1000.0);
  peers.insert(peers.end(), 5, 2000.0);
  // MAD = 500 here, spread 741.3: 1950 is inside.
  EXPECT_FALSE(judge_result(result(1950), peers).held);
  EXPECT_NE(judge_result(result(1e6), peers).reason.find("median 1500.00"), std::string::npos);
}

// Models "m0".."m<n-1>" of version "1.0.0", ten results each on `threads`
// threads, with a median of `per_thread` times the model's number plus one
// per thread.
std::vector<ThreadGroupMedian> sample_of(int models, double per_thread, int64_t threads) {
  std::vector<ThreadGroupMedian> sample;
  for (int m = 0; m < models; ++m)
    sample.push_back({"1.0.0", "m" + std::to_string(m), threads,
                      per_thread * (m + 1) * static_cast<double>(threads), 10});
  return sample;
}

TEST(VersionCeiling, IsTheHighestPerThreadMedianOfModelsWithEnoughResults) {
  std::vector<ThreadGroupMedian> sample = sample_of(3, 100, 8);  // medians 100, 200, 300
  // A model of nine results gives no median, however fast; another version
  // keeps its own; a model's thread counts give one median each, the
  // highest its own, and it counts once.
  sample.push_back({"1.0.0", "few", 8, 1e9, 9});
  sample.push_back({"0.9.0", "old", 1, 80, 10});
  sample.push_back({"0.9.0", "old", 2, 100, 10});
  const auto ceilings = version_ceilings(sample);
  ASSERT_EQ(ceilings.count("1.0.0"), 1u);
  EXPECT_EQ(ceilings.at("1.0.0"), (VersionCeiling{3, 300, true, "1.0.0"}));
  EXPECT_EQ(ceilings.at("0.9.0"), (VersionCeiling{1, 80, false, "0.9.0"}));
  sample.push_back({"0.9.0", "old", 4, 360, 10});
  EXPECT_EQ(version_ceilings(sample).at("0.9.0"), (VersionCeiling{1, 90, false, "0.9.0"}));
  EXPECT_EQ(version_ceilings(sample_of(2, 100, 8)).at("1.0.0").judges, false);
}

TEST(VersionCeiling, HoldsAScoreFarBeyondWhatThreadsOfThisVersionDo) {
  const VersionCeiling ceiling = version_ceilings(sample_of(3, 100, 8)).at("1.0.0");
  const std::vector<double> ten(10, 1200.0);
  struct Case {
    const char* name;
    Submission submission;
    std::vector<double> peers;
    bool held;
  };
  const Case cases[] = {
      // The limit is 4 x 300 = 1200 per thread: 9600 on 8 threads.
      {"new_model_at_the_limit", result(9600, 4, 8), {}, false},
      {"new_model_beyond_the_limit", result(9601, 4, 8), {}, true},
      {"one_thread_beyond", result(1201, 1, 1), {}, true},
      {"many_threads_within", result(1200.0 * 64, 32, 64), {}, false},
      {"known_model_beyond", result(1e6, 4, 8), ten, true},
      {"made_up_upload", result(999999999.0, 4, 8), {}, true},
      {"made_up_on_most_threads", result(999999999.0, 32768, 65536), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_result(c.submission, c.peers, ceiling).held, c.held);
  }
  // Without a ceiling that judges, a new model is not held.
  EXPECT_FALSE(judge_result(result(999999999.0, 4, 8), {}, VersionCeiling{}).held);
  EXPECT_EQ(judge_result(result(999999999.0, 4, 8), {}, ceiling).reason,
            "Held back: 124999999.88 per thread (the score 999999999.00 over 8 threads) is more "
            "than 4 times 300.00, the highest per-thread median of the 3 models of this version "
            "with at least 10 results.");
}

// A version without a ceiling of its own (made up, or too new to have
// one) is judged by the newest established version's, by number, not by
// text; an established version keeps its own.
TEST(VersionCeiling, AVersionWithoutOneFallsBackToTheNewestEstablished) {
  std::map<std::string, VersionCeiling> ceilings;
  ceilings["1.9.0"] = {3, 200, true, "1.9.0"};
  ceilings["1.10.0"] = {3, 300, true, "1.10.0"};
  ceilings["1.2.0"] = {5, 900, true, "1.2.0"};
  ceilings["2.0.0"] = {2, 5000, false, "2.0.0"};  // too few models to judge
  const struct {
    const char* version;
    const char* judged_by;
  } cases[] = {
      {"1.9.0", "1.9.0"},   {"1.10.0", "1.10.0"}, {"1.2.0", "1.2.0"},
      {"2.0.0", "1.10.0"},  {"99.0.0", "1.10.0"}, {"0.0.1", "1.10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(ceiling_for(ceilings, c.version).version, c.judged_by);
  }
  EXPECT_FALSE(ceiling_for({}, "1.0.0").judges);
  EXPECT_FALSE(ceiling_for({{"2.0.0", ceilings["2.0.0"]}}, "3.0.0").judges);
  // The reason names the version whose models gave the ceiling.
  Submission made_up = result(999999999.0, 4, 8);
  made_up.sarvolin_version = "99.0.0";
  EXPECT_NE(judge_result(made_up, {}, ceiling_for(ceilings, "99.0.0")).reason.find(
                "of sarvolin 1.10.0 with at least 10 results (this version has too few"),
            std::string::npos);
}

double sorted_middle(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The rule's constants against the seed tool's ordinary machines: the
// ceiling of each version from the medians of its models' counted results
// per thread count, as the writer reads them from the figures, holds none
// of the counted results of any seed.
TEST(VersionCeiling, HoldsNoGeneratedOrdinaryMachine) {
  for (uint64_t seed : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
    std::vector<StoredResult> rows = generate_results(100000, seed);
    std::map<std::tuple<std::string, std::string, int64_t>, std::vector<double>> scores;
    for (const StoredResult& r : rows)
      if (!r.held)
        scores[{r.submission.sarvolin_version, r.model_key, r.submission.cpu_threads}].push_back(
            r.submission.score);
    std::vector<ThreadGroupMedian> groups;
    for (auto& [key, values] : scores)
      groups.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key),
                        sorted_middle(values), static_cast<int64_t>(values.size())});
    const auto ceilings = version_ceilings(groups);
    ASSERT_EQ(ceilings.size(), 3u);
    std::size_t judged = 0;
    for (const StoredResult& r : rows) {
      if (r.held) continue;
      const VersionCeiling& c = ceilings.at(r.submission.sarvolin_version);
      ASSERT_TRUE(c.judges);
      EXPECT_FALSE(judge_result(r.submission, {}, c).held) << r.submission.cpu << " seed " << seed;
      ++judged;
    }
    EXPECT_GT(judged, 99000u);
  }
}

// The figures by their definition, each median from a fully sorted copy.
HoldFigures reference_figures(const std::vector<PeerScore>& shown) {
  std::vector<double> scores;
  for (const PeerScore& p : shown) scores.push_back(p.score);
  HoldFigures f;
  f.peers = scores.size();
  if (scores.size() < 10) return f;
  f.median = sorted_middle(scores);
  std::vector<double> deviations;
  for (double x : scores) deviations.push_back(std::fabs(x - f.median));
  f.spread = std::max(1.4826 * sorted_middle(deviations), 0.05 * f.median);
  f.judges = f.spread > 0;
  return f;
}

// The writer keeps each model's scores sorted as rows come, go past the
// window and arrive out of order; the figures must stay exactly those of
// the rows it holds, for odd and even counts and for repeated scores.
TEST(ModelFigures, KeptSortedTheyEqualTheFiguresOfTheRowsHeld) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> score(900, 1100);
  std::uniform_int_distribution<int> late(0, 9);
  ModelPeers model;
  set_shown(&model, {{1, 1, 1000}, {2, 2, 1000}, {3, 3, 1000}});
  int64_t clock = 10;
  for (int i = 0; i < 2500; ++i) {
    // Every tenth row is older than the newest; every score in steps of a
    // half, so that many repeat.
    clock += 5;
    const int64_t at = late(random) == 0 ? clock - 40 : clock;
    add_shown(&model, {at, 100 + i, score(random) / 2.0});
    if (i % 97 == 0 || i == 2499) {
      ASSERT_EQ(current_figures(&model), reference_figures(model.shown)) << "after row " << i;
    }
  }
  EXPECT_EQ(model.shown.size(), static_cast<std::size_t>(kPeerLimit));
  model.shown.pop_back();  // an odd count
  set_shown(&model, model.shown);
  EXPECT_EQ(current_figures(&model), reference_figures(model.shown));
}

}  // namespace
