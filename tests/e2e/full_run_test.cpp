// The whole benchmark, run once to its end with "-v" and no answer to the
// upload question: catches a report whose lines, order, units or summary
// drift, scores that disagree with their rates, and a run that does not end
// with status 0.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "measure/catalogue.h"
#include "submit/submit.h"
#include "support/run_binary.h"

namespace {

const std::string kShortRule = "  " + std::string(66, '-');
const std::string kLongRule = "  " + std::string(74, '-');
// Holds exactly one capturing group, since the fraction is in a non-capturing one, so each use in
// a pattern adds one number to the result. Exponents such as 1e+06 do not match.
const std::string kNumber = R"((-?[0-9]+(?:\.[0-9]+)?))";

std::string padded(const std::string& text, std::size_t width) {
  // The comparison comes first because the sizes are unsigned: a text longer than the column would
  // wrap the difference to a huge count. Such a text is returned unchanged.
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\/])");
  // "$&" stands for the matched character, so a unit such as "MB/s" becomes "MB\/s" and matches
  // literally.
  return std::regex_replace(text, special, R"(\$&)");
}

// Reads the numbers a line holds, or fails the test if it does not match.
std::vector<double> numbers_of(const std::string& line, const std::string& pattern) {
  std::smatch match;
  std::vector<double> numbers;
  // regex_match must cover the whole line, so extra text at either end fails too.
  if (!std::regex_match(line, match, std::regex(pattern))) {
    ADD_FAILURE() << "line\n[" << line << "]\ndoes not match\n[" << pattern << "]";
    // The failure does not end the test. The empty result tells the caller to leave out the checks
    // that need the numbers.
    return numbers;
  }
  // Group 0 is the whole line, so the numbers start at 1. Every group in a pattern must hold a
  // number, or std::stod throws.
  for (std::size_t i = 1; i < match.size(); ++i) numbers.push_back(std::stod(match[i].str()));
  return numbers;
}

// Needs one score per entry of tests, in the same order, and does not check the length. With equal
// weights, 100 and 400 give 200.
double weighted_geometric_mean(const std::vector<double>& scores) {
  double log_sum = 0, weights = 0;
  for (std::size_t i = 0; i < kTestCount; ++i) {
    // The floor keeps the logarithm finite when a score was printed as 0.
    log_sum += std::log(std::max(scores[i], 1e-9)) * tests[i].weight;
    weights += tests[i].weight;
  }
  return std::exp(log_sum / weights);
}

}  // namespace

TEST(FullRun, VerboseReportFromStartToEnd) {
  RunOptions options;
  options.timeout_seconds = 1700;
  const RunOutput run = run_sarvolin({"-v"}, options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");

  const std::vector<std::string> lines = split_lines(run.out);
  // Thirteen lines come before the first test, three belong to each test and six follow. This must
  // be fatal, because the reads below index lines without a check.
  ASSERT_EQ(lines.size(), 13 + 3 * kTestCount + 6) << run.out;
  // Each lines[at++] consumes one line, so the order of the statements below is the order of the
  // report; moving one shifts all that follow.
  std::size_t at = 0;
  EXPECT_EQ(lines[at++], "");
  EXPECT_EQ(lines[at++], "  preparing workloads... done");
  EXPECT_EQ(lines[at++], "");
  EXPECT_EQ(lines[at++], "  tolvarine 0.1.2 - multi-core CPU benchmark");
  EXPECT_EQ(lines[at++], kShortRule);
  EXPECT_TRUE(std::regex_match(lines[at++], std::regex("  CPU:       .*")));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when the count is unknown; one thread is expected then.
  const long ncores = online > 0 ? online : 1;
  numbers_of(lines[at++], "  cores:     ([0-9]+) physical / " + std::to_string(ncores) + " threads");
  numbers_of(lines[at++], "  memory:    ([0-9]+) MB");
  EXPECT_TRUE(std::regex_match(lines[at++], std::regex(R"(  OS:        .* \(x86-64\))")));
  EXPECT_TRUE(std::regex_match(lines[at++], std::regex("  compiler:  GCC .+")));
  EXPECT_EQ(lines[at++], "");
  EXPECT_EQ(lines[at++], "  TEST                             RATE  UNIT            TIME     SCORE");
  EXPECT_EQ(lines[at++], kLongRule);

  std::vector<double> multi_scores, single_scores;
  const std::string indent(29, ' ');
  for (const TestDef& def : tests) {
    SCOPED_TRACE(def.name);
    // The columns are name, rate, unit, seconds and score. " +" takes up the padding of
    // right-aligned numbers, while names and units are padded to fixed widths.
    const std::vector<double> row =
        numbers_of(lines[at++], "  " + escaped(padded(def.name, 24)) + " +" + kNumber + "  " +
                                    escaped(padded(def.unit, 11)) + " +" + kNumber + "s +" +
                                    kNumber);
    EXPECT_EQ(lines[at++], indent + def.description);
    // Groups in order: 1-core rate, 1-core score, all-threads rate, all-threads score. The weight
    // is compared as a whole number, without decimals.
    const std::vector<double> detail = numbers_of(
        lines[at++], indent + "weight=" + std::to_string(static_cast<int>(def.weight)) +
                         "%  1-core: " + kNumber + " " + escaped(def.unit) + " / " + kNumber +
                         "   " + std::to_string(ncores) + "-core: " + kNumber + " " +
                         escaped(def.unit) + " / " + kNumber);
    // The three lines are already consumed, so the next test still reads its own. The scores stay
    // one short, which turns off the composite check at the end.
    if (row.size() != 3 || detail.size() != 4) continue;
    const double rate = row[0], seconds = row[1], score = row[2];
    EXPECT_GT(seconds, 0.0);
    EXPECT_GT(score, 0.0);
    EXPECT_DOUBLE_EQ(detail[2], rate) << "the table shows the all-threads rate";
    EXPECT_DOUBLE_EQ(detail[3], score) << "the table shows the all-threads score";
    // 1e3 / nanoseconds is millions of accesses per second for one thread, then multiplied by the
    // threads: 100 ns on 8 threads is 80, which scores 10000 against a reference of 80. The
    // tolerance is ten times that of the other tests.
    if (def.run == run_chase) {
      // Nanoseconds per access: a shorter latency scores higher.
      EXPECT_NEAR(score, 1e3 / rate * static_cast<double>(ncores) / def.reference_rate * 1e4, score * 0.01 + 1);
    } else {
      // A rate equal to the reference scores 10000; the added 1 covers rounding when scores are
      // small.
      EXPECT_NEAR(score, rate / def.reference_rate * 1e4, score * 0.001 + 1);
    }
    multi_scores.push_back(score);
    single_scores.push_back(detail[1]);
  }

  EXPECT_EQ(lines[at++], kLongRule);
  const std::vector<double> multi = numbers_of(lines[at++], "  MULTICORE SCORE +([0-9]+)");
  const std::vector<double> single = numbers_of(lines[at++], "  SINGLECORE SCORE +([0-9]+)");
  const std::vector<double> total = numbers_of(lines[at++], "  TOTAL DURATION +([0-9]+\\.[0-9]{2})s");
  // The patterns accept any amount of padding, so the lengths are what pins the right edge of the
  // numbers. The duration line has its own length.
  EXPECT_EQ(lines[at - 3].size(), 71u);
  EXPECT_EQ(lines[at - 2].size(), 71u);
  EXPECT_EQ(lines[at - 1].size(), 69u);
  EXPECT_EQ(lines[at++], "");
  // The question and the reply share one line, since no typed line end comes between them.
  EXPECT_EQ(lines[at++], std::string("  Upload this result to ") + SUBMISSION_BASE_URL +
                             "? [y/N]   Result was not uploaded.");

  // Skipped when a line above did not match: weighted_geometric_mean would read past a short
  // vector, and that failure is already reported.
  if (multi_scores.size() == kTestCount && !multi.empty() && !single.empty() && !total.empty()) {
    // The composites are the weighted geometric means of the printed scores
    // (which are rounded, hence the tolerance).
    EXPECT_NEAR(multi[0], weighted_geometric_mean(multi_scores), multi[0] * 0.002 + 1);
    EXPECT_NEAR(single[0], weighted_geometric_mean(single_scores), single[0] * 0.002 + 1);
    // Eighteen measurements of at least two seconds each, at the least.
    EXPECT_GT(total[0], 18 * 2.0);
  }
}
