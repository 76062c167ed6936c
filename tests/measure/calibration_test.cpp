// run_test's calibration, timing and scoring, on a fake clock: catches a
// wrong growth rule, a lost calibration run, a best-of that is not the
// minimum, and a misfilled TestResult.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

#include "clock.h"
#include "fatal.h"
#include "measure/run_test.h"
#include "report/report.h"
#include "workload/workspace.h"

// While a test holds the fake clock, CLOCK_MONOTONIC reads `g_fake_ns`;
// the job below advances it by the run time it is told to take.
namespace {
bool g_fake_clock = false;
int64_t g_fake_ns = 1000000000;
int g_clock_reads = 0;
}  // namespace

extern "C" int __real_clock_gettime(clockid_t clock, timespec* ts);
extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* ts) {
  if (!g_fake_clock || clock != CLOCK_MONOTONIC) return __real_clock_gettime(clock, ts);
  ++g_clock_reads;
  ts->tv_sec = g_fake_ns / 1000000000;
  ts->tv_nsec = g_fake_ns % 1000000000;
  return 0;
}

namespace {

// What each dispatch of the scripted job takes, and what it returns.
struct Script {
  std::deque<double> seconds;
  std::deque<uint64_t> checksums;  // empty: always 7
  std::vector<uint64_t> counts;    // the iteration count of every run
};
Script g_script;

// Job 0 runs on the calling thread and plays the script; any other job
// just contributes to the checksum.
uint64_t scripted_job(uint64_t n, Workspace* ws) {
  if (ws != &g_ws[0]) return 1000;
  g_script.counts.push_back(n);
  double seconds = 2.5;
  if (!g_script.seconds.empty()) {
    seconds = g_script.seconds.front();
    g_script.seconds.pop_front();
  }
  g_fake_ns += static_cast<int64_t>(seconds * 1e9 + 0.5);
  uint64_t checksum = 7;
  if (!g_script.checksums.empty()) {
    checksum = g_script.checksums.front();
    g_script.checksums.pop_front();
  }
  return checksum;
}

TestDef scripted_def(uint64_t base_iterations) {
  return {"Scripted", "a scripted job", scripted_job, base_iterations, 1000.0, "Mops/s", 50.0, 10};
}

class RunTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = {};
    g_fake_clock = true;
    g_clock_reads = 0;
    saved_ws_ = g_ws;
    saved_ncores_ = g_ncores;
    g_ws = workspaces_;
    g_ncores = 2;
  }
  void TearDown() override {
    g_fake_clock = false;
    g_ws = saved_ws_;
    g_ncores = saved_ncores_;
  }
  Workspace workspaces_[2] = {};
  Workspace* saved_ws_ = nullptr;
  int64_t saved_ncores_ = 0;
};

}  // namespace

TEST(NextIterations, FollowsTheGrowthRules) {
  struct Case {
    uint64_t n;
    double seconds;
    uint64_t expected;
  } const cases[] = {
      {20, 0.0, 160},      // no measurable time: exactly 8 times, no +1
      {20, 0.0009, 160},   // under a millisecond: the same
      {20, 0.001, 161},    // a millisecond takes the factor path, capped at 8, plus 1
      {20, 1.9, 31},       // 2.6 / 1.9 is below 1.5: grows by 1.5
      {20, 0.5, 105},      // 2.6 / 0.5 = 5.2
      {1, 1.0, 3},         // 2.6, truncated to 2, plus 1
      {1000, 0.26, 8001},  // a factor of 10 is capped at 8
      {1000, 1.3, 2001},   // exactly 2
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_iterations(c.n, c.seconds), c.expected) << c.n << " after " << c.seconds << " s";
}

TEST(NextIterations, TwoSecondsEndCalibration) {
  EXPECT_FALSE(long_enough(1.9999));
  EXPECT_TRUE(long_enough(2.0));
  EXPECT_TRUE(long_enough(7.0));
}

TEST_F(RunTestFixture, KeepsTheLastCalibrationRunAndTakesTheBestOfThree) {
  // 20 iterations: 0.5 ms (x8 -> 160), 0.7 s (x3.71 -> 595), 2.5 s (done),
  // then the two timed runs.
  g_script.seconds = {0.0005, 0.7, 2.5, 2.2, 2.4};
  TestResult result{};
  const TestDef def = scripted_def(20);
  TestResult* returned = run_test(&result, &def, 2);

  EXPECT_EQ(returned, &result);
  EXPECT_EQ(g_script.counts, (std::vector<uint64_t>{20, 160, 595, 595, 595}));
  EXPECT_EQ(g_clock_reads, 10) << "two readings around each of the five runs";
  EXPECT_EQ(result.iterations, 595u);
  EXPECT_EQ(result.threads, 2);
  EXPECT_EQ(result.checksum, 7u + 1000u) << "the sum over both jobs";
  EXPECT_NEAR(result.best_seconds, 2.2, 1e-9);
  // 2 threads x 595 x 1000 units / 2.2 s / 1e6, then / 50 x 10000.
  EXPECT_NEAR(result.rate, 2.0 * 595 * 1000 / 2.2 / 1e6, 1e-9);
  EXPECT_NEAR(result.score, result.rate / 50.0 * 10000, 1e-9);
}

TEST_F(RunTestFixture, TheCalibrationRunCountsAsATimedRun) {
  g_script.seconds = {2.1, 2.5, 2.3};
  TestResult result{};
  const TestDef def = scripted_def(20);
  run_test(&result, &def, 1);
  EXPECT_EQ(g_script.counts, (std::vector<uint64_t>{20, 20, 20}))
      << "a first run of 2 s or more ends calibration at once";
  EXPECT_NEAR(result.best_seconds, 2.1, 1e-9);
  EXPECT_NEAR(result.rate, 20 * 1000 / 2.1 / 1e6, 1e-12);
}

TEST_F(RunTestFixture, ARowAtItsReferenceRateScores10000) {
  // 100 iterations of 1000 units in 2.5 s: 0.04 million units per second.
  TestDef def = scripted_def(100);
  def.reference_rate = 0.04;
  g_script.seconds = {2.5, 2.5, 2.5};
  TestResult result{};
  run_test(&result, &def, 1);
  EXPECT_NEAR(result.score, 10000, 1e-6);
  g_script.seconds = {2.5, 1.25, 1.25};
  run_test(&result, &def, 1);
  EXPECT_NEAR(result.score, 20000, 1e-6) << "twice the reference rate";
}

TEST_F(RunTestFixture, EarlierCalibrationChecksumsAreNotCompared) {
  // Runs at other counts may return anything; only the last one counts.
  g_script.seconds = {0.5, 2.5, 2.5, 2.5};
  g_script.checksums = {1, 5, 5, 5};
  TestResult result{};
  const TestDef def = scripted_def(20);
  run_test(&result, &def, 1);
  EXPECT_EQ(result.checksum, 5u);
}

// What the run driver does for one row, with a job whose second timed run
// disagrees.
void measure_flaky_row(const std::string& stdout_path) {
  std::freopen(stdout_path.c_str(), "w", stdout);
  g_script.seconds = {2.5, 2.5, 2.5};
  g_script.checksums = {7, 7, 8};
  TestDef def = scripted_def(20);
  def.name = "Flaky";
  print_row_name(stdout, def);
  std::fputs("unflushed tail", stdout);  // exit() must still deliver it
  TestResult result{};
  run_test(&result, &def, 1);
}

TEST_F(RunTestFixture, DisagreeingChecksumsEndTheRunWithStatus2) {
  const std::string stdout_path = ::testing::TempDir() + "nondeterministic_stdout.txt";
  EXPECT_EXIT(measure_flaky_row(stdout_path), ::testing::ExitedWithCode(kExitNondeterministic),
              "^sarvolin: Flaky is non-deterministic \\(checksum 8 != 7\\)\n$");
  std::ifstream file(stdout_path);
  std::stringstream printed;
  printed << file.rdbuf();
  EXPECT_EQ(printed.str(), "  Flaky                   unflushed tail")
      << "the row's name is on standard output before the message";
}

TEST(NowSeconds, IsTheMonotonicClockInSeconds) {
  timespec before;
  __real_clock_gettime(CLOCK_MONOTONIC, &before);
  const double now = now_seconds();
  timespec after;
  __real_clock_gettime(CLOCK_MONOTONIC, &after);
  const double low = static_cast<double>(before.tv_sec) + static_cast<double>(before.tv_nsec) * 1e-9;
  const double high = static_cast<double>(after.tv_sec) + static_cast<double>(after.tv_nsec) * 1e-9;
  EXPECT_GE(now, low);
  EXPECT_LE(now, high);
}
