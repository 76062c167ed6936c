// judge_result: catches an implausible result that is not held, a plausible
// one that is, and a reason that does not name the rule and its figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "hold_back.h"
#include "upload_rules.h"

namespace {

Submission result(double score, int64_t cores = 8, int64_t threads = 16) {
  Submission s;
  s.cpu = "Chip";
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

double sorted_middle(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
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
