// Composites and duration: catch wrong weights, swapped kinds, log of scores <= 0, rounded ms.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "measure/catalogue.h"
#include "report/report.h"

namespace {

// Feeds made-up scores for every catalogue row through add_to_composites and compares the
// multi-core and single-core composites with worked values. One row at a time gets an odd score in
// one kind only, so its weight shows in that composite while the other must stay at the base. A
// separate table checks how duration_ms_between truncates and bounds its result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TestResult scored(double score) { return {1.0, score, 0, 2.0, 1, 1}; }

// Every row scores `base` except catalogue row `row`, which scores `odd`
// in the kind named by `odd_in_multi`.
CompositeSums sums_with(double base, std::size_t row, double odd, bool odd_in_multi) {
  CompositeSums sums = {};
  for (std::size_t i = 0; i < kTestCount; ++i) {
    const double special = i == row ? odd : base;
    // The multi-core result goes first and the single-core one second; exactly one of them carries
    // the odd score.
    add_to_composites(&sums, tests[i], scored(odd_in_multi ? special : base),
                      scored(odd_in_multi ? base : special));
  }
  return sums;
}

// Positions in the catalogue's tests array. The expected values below rest on these rows' weights,
// so reordering the catalogue or changing a weight breaks them.
constexpr std::size_t kIntegerMathRow = 0;
constexpr std::size_t kPhysicsRow = 6;
constexpr std::size_t kMemoryLatencyRow = 8;

// Doubling one score multiplies the composite by 2 to the row's share of the weight: 2^0.20 =
// 1.1487 for row 0 and 2^0.16 = 1.1173 for row 8.
TEST(Composite, WeightedGeometricMeanOfTheNineScores) {
  const struct {
    const char* label;
    double base;
    std::size_t row;
    double odd;
    double expected;
    double tolerance;
  } cases[] = {
      {"all at 10000", 10000, kIntegerMathRow, 10000, 10000, 1e-6},
      {"all at 2.5", 2.5, kPhysicsRow, 2.5, 2.5, 1e-12},
      {"Integer Math at 20000", 10000, kIntegerMathRow, 20000, 11486.983549970351, 1e-6},
      {"Memory Latency at 20000", 10000, kMemoryLatencyRow, 20000, 11172.871380722218, 1e-6},
      // A score that is not positive counts as 1e-9: 10000^0.96 * 1e-9^0.04.
      {"Physics at 0", 10000, kPhysicsRow, 0, 3019.9517204020176, 1e-6},
      {"Physics negative", 10000, kPhysicsRow, -5, 3019.9517204020176, 1e-6},
      {"Physics not a number", 10000, kPhysicsRow, kNaN, 3019.9517204020176, 1e-6},
      {"Physics at negative zero", 10000, kPhysicsRow, -0.0, 3019.9517204020176, 1e-6},
      // Positive scores below 1e-9 are used as they are.
      {"Physics at 1e-12", 10000, kPhysicsRow, 1e-12, 2290.867652767775, 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CompositeSums multi = sums_with(c.base, c.row, c.odd, true);
    EXPECT_NEAR(multi.weight_sum, 100, 1e-12);
    EXPECT_NEAR(multicore_composite(multi), c.expected, c.tolerance);
    // The untouched kind must still equal the base, within a tolerance that scales with it.
    EXPECT_NEAR(singlecore_composite(multi), c.base, c.base * 1e-12);
    const CompositeSums single = sums_with(c.base, c.row, c.odd, false);
    EXPECT_NEAR(singlecore_composite(single), c.expected, c.tolerance);
    EXPECT_NEAR(multicore_composite(single), c.base, c.base * 1e-12);
  }
}

// Infinity is positive, so the 1e-9 replacement must not apply to it.
TEST(Composite, InfiniteScoreGivesInfiniteComposite) {
  EXPECT_EQ(multicore_composite(sums_with(10000, kPhysicsRow, kInfinity, true)), kInfinity);
}

// 123.4567 s is 123456.7 ms and must give 123456, where rounding would give 123457. Negative and
// NaN spans give 0, and a span too large for uint64_t gives its maximum.
TEST(Duration, WholeMillisecondsTruncated) {
  const struct {
    const char* label;
    double start;
    double end;
    uint64_t expected_ms;
  } cases[] = {
      {"123.4567 s", 0, 123.4567, 123456},
      {"late clock origin", 1e6, 1e6 + 123.4567, 123456},
      {"just under a second", 5, 5.9999, 999},
      {"whole seconds", 10, 12, 2000},
      {"no time at all", 1000.5, 1000.5, 0},
      {"under a millisecond", 10, 10.0009, 0},
      {"clock ran backwards", 10, 9, 0},
      {"not a number", 0, kNaN, 0},
      {"beyond the range", 0, 1e300, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(duration_ms_between(c.start, c.end), c.expected_ms);
  }
}

}  // namespace
