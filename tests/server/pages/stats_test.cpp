// The statistics: catches an off-by-one rank, a wrong tie rule and a median
// of an even count that is not the middle mean.

#include "stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Percentile, InterpolatesBetweenNearestRanks) {
  const struct {
    std::vector<double> sorted;
    double p;
    double expected;
  } cases[] = {
      {{5}, 0, 5},
      {{5}, 50, 5},
      {{5}, 100, 5},
      {{1, 2}, 50, 1.5},
      {{1, 2, 3, 4}, 50, 2.5},
      {{1, 2, 3}, 50, 2},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 10, 20},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 90, 100},
      {{1, 2, 3, 4, 5}, 10, 1.4},
      {{1, 2, 3, 4, 5}, 90, 4.6},
      {{1, 2, 3, 4, 5}, 0, 1},
      {{1, 2, 3, 4, 5}, 100, 5},
      {{7, 7, 7, 9}, 50, 7},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(percentile(c.sorted, c.p), c.expected) << "p=" << c.p;
  }
}

TEST(PercentileRank, CountsTiesAsHalfBelow) {
  std::vector<double> sorted = {10, 20, 20, 20, 30, 40, 50, 60, 70, 80};
  const struct {
    double score;
    double expected;
  } cases[] = {
      {5, 0},     // below all
      {10, 5},    // lowest: half of itself
      {20, 25},   // 1 below + 3 equal / 2 = 2.5 of 10
      {25, 40},   // between: 4 below
      {80, 95},   // highest: 9 below + half
      {99, 100},  // above all
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(percentile_rank(sorted, c.score), c.expected) << c.score;
  }
  EXPECT_DOUBLE_EQ(percentile_rank({42}, 42), 50);
  EXPECT_DOUBLE_EQ(percentile_rank({3, 3, 3}, 3), 50);
}

TEST(Spread, FiguresOfAGroup) {
  Spread s = spread_of({100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100});
  EXPECT_EQ(s.count, 11u);
  EXPECT_DOUBLE_EQ(s.median, 600);
  EXPECT_DOUBLE_EQ(s.p10, 200);
  EXPECT_DOUBLE_EQ(s.p90, 1000);
  EXPECT_DOUBLE_EQ(s.best, 1100);
  EXPECT_EQ(spread_of({}).count, 0u);
}

}  // namespace
