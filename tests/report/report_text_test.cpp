// Console report text: catches any byte off the fixed layout, a wrong figure, a lost flush.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "measure/catalogue.h"
#include "report/report.h"
#include "support/sample_host.h"

namespace {

// References into the catalogue by position. The expected texts below hold this entry's name,
// unit, description and weight, so a reordered catalogue breaks them.
constexpr const TestDef& kIntegerMath = tests[0];
// Must be the entry whose run is run_chase, because the latency cases expect ns/access figures
// from it.
constexpr const TestDef& kMemoryLatency = tests[8];

// A memory stream whose text is visible only after a flush: `visible()`
// shows what the code under test has flushed so far.
class MemoryStream {
 public:
  // The stream keeps the addresses of data_ and size_ and updates both on each fflush or fclose.
  // Both are declared before file_, so their initialisers have already run when open_memstream
  // receives the addresses.
  MemoryStream() : file_(open_memstream(&data_, &size_)) {}
  // Closing comes first: fclose flushes, which may still move the buffer and update data_. Freeing
  // before that would leave the stream writing to released memory.
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  // A copy would close the same stream and free the same buffer twice, and the stream would still
  // point at the first object's members.
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::FILE* file() { return file_; }
  // Does not flush, so bytes still held by the stream are left out. A test that must catch a lost
  // flush compares this, not text().
  std::string visible() const { return std::string(data_ == nullptr ? "" : data_, size_); }
  // Flushes on behalf of the code under test, so a comparison with this checks the bytes only.
  std::string text() {
    std::fflush(file_);
    return visible();
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

HostInfo sample_host() {
  return sample_host_info("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Debian GNU/Linux 12 (bookworm)", "GCC 12.2.0", 6, 12, 15935);
}

// The fields are filled by position. The fixed third value, 0x1234, shows up in none of the
// expected texts.
TestResult result(double rate, double score, double best_seconds, uint64_t iterations,
                  int threads) {
  return {rate, score, 0x1234, best_seconds, iterations, threads};
}

const std::string kShortRule = "  " + std::string(66, '-') + "\n";
const std::string kLongRule = "  " + std::string(74, '-') + "\n";
const std::string kVerboseIndent(29, ' ');

TEST(ReportText, HeaderIsBannerHostLinesAndTableHead) {
  MemoryStream out;
  print_header(out.file(), sample_host());
  const std::string expected =
      "  tolvarine 0.1.2 - multi-core CPU benchmark\n" + kShortRule +
      "  CPU:       Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
      "  cores:     6 physical / 12 threads\n"
      "  memory:    15935 MB\n"
      "  OS:        Debian GNU/Linux 12 (bookworm) (x86-64)\n"
      "  compiler:  GCC 12.2.0\n"
      "\n"
      "  TEST                             RATE  UNIT            TIME     SCORE\n" +
      kLongRule;
  // visible() is read before anything else flushes the stream, so a header still sitting in the
  // buffer fails here.
  EXPECT_EQ(out.visible(), expected) << "the header must be complete and flushed";
}

TEST(ReportText, HeaderShowsEmptyAndDefaultFields) {
  // Zeroes every field, so the OS and compiler strings are empty and the memory size is 0. The
  // labels must still be printed, and the OS line keeps the blank before "(x86-64)".
  HostInfo host = {};
  std::strcpy(host.cpu, "x86-64");
  host.cpu_cores = 1;
  host.cpu_threads = 1;
  MemoryStream out;
  print_header(out.file(), host);
  const std::string text = out.text();
  EXPECT_NE(text.find("\n  CPU:       x86-64\n  cores:     1 physical / 1 threads\n"
                      "  memory:    0 MB\n  OS:         (x86-64)\n  compiler:  \n\n"),
            std::string::npos)
      << text;
}

// The name ends without a newline because the figures complete the same line later. Unflushed, it
// could stay hidden for as long as the measurement takes.
TEST(ReportText, RowNameIsPaddedAndFlushedBeforeTheRun) {
  MemoryStream out;
  print_row_name(out.file(), kIntegerMath);
  EXPECT_EQ(out.visible(), "  Integer Math            ");
}

TEST(ReportText, RowFiguresShowTheAllThreadsMeasurement) {
  // Figures are rounded, not cut: 12345.678 gives 12345.7 and 2.3456 s gives 2.35s. In the wide
  // row, 123456789012.25 lies exactly halfway between two one-decimal values and goes to the even
  // digit, .2. Wide numbers may fill their columns but must not lose digits.
  const struct {
    const char* label;
    const TestDef& def;
    TestResult multi;
    TestResult single;
    std::string expected;
  } cases[] = {
      {"rate row", kIntegerMath, result(12345.678, 40005.4, 2.3456, 100, 8),
       result(1543.21, 5000.7, 2.1, 90, 1), "      12345.7  Mops/s         2.35s     40005\n"},
      // Latency shows time per load on one thread: 2.5 s / (200 x 10^6).
      {"latency row", kMemoryLatency, result(640.0, 1234.4, 2.5, 200, 8),
       result(80.0, 1012.6, 3.0, 250, 1), "         12.5  ns/access      2.50s      1234\n"},
      {"zero figures", kIntegerMath, result(0, 0, 0, 1, 1), result(0, 0, 0, 1, 1),
       "          0.0  Mops/s         0.00s         0\n"},
      {"wide figures keep their columns", kIntegerMath,
       result(123456789012.25, 1234567890.4, 12345.678, 1, 1), result(1, 1, 1, 1, 1),
       " 123456789012.2  Mops/s      12345.68s 1234567890\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream out;
    // With false for the verbose argument the row ends after the score, so neither the
    // single-thread result nor the count of 8 appears in the expected text.
    print_row_figures(out.file(), c.def, c.multi, c.single, false, 8);
    EXPECT_EQ(out.visible(), c.expected) << "the row must be complete and flushed";
  }
}

// Verbose output adds two indented lines to the normal row: the test's description, then its
// weight with the single-thread figures before the all-threads ones. Scores there are rounded too,
// so 5000.7 becomes 5001.
TEST(ReportText, VerboseLinesDescribeBothMeasurements) {
  const struct {
    const char* label;
    const TestDef& def;
    TestResult multi;
    TestResult single;
    // Equal to the thread count of multi in each row. With 8 the second half is labelled 8-core;
    // with 1 both halves read 1-core, yet each keeps its own figures.
    int64_t ncores;
    std::string expected;
  } cases[] = {
      {"eight processors", kIntegerMath, result(12345.678, 40005.4, 2.3456, 100, 8),
       result(1543.21, 5000.7, 2.1, 90, 1), 8,
       "      12345.7  Mops/s         2.35s     40005\n" + kVerboseIndent +
           "64-bit ALU: imul, mul, div, bitops\n" + kVerboseIndent +
           "weight=20%  1-core: 1543.2 Mops/s / 5001   8-core: 12345.7 Mops/s / 40005\n"},
      {"one processor", kIntegerMath, result(1500.0, 4860.6, 2.0, 60, 1),
       result(1490.0, 4828.2, 2.01, 60, 1), 1,
       "       1500.0  Mops/s         2.00s      4861\n" + kVerboseIndent +
           "64-bit ALU: imul, mul, div, bitops\n" + kVerboseIndent +
           "weight=20%  1-core: 1490.0 Mops/s / 4828   1-core: 1500.0 Mops/s / 4861\n"},
      // Each half shows its own latency: 3.0 s / 250 x 10^6 loads is 12.0 ns.
      {"latency row", kMemoryLatency, result(640.0, 1234.4, 2.5, 200, 8),
       result(80.0, 1012.6, 3.0, 250, 1), 8,
       "         12.5  ns/access      2.50s      1234\n" + kVerboseIndent +
           "dependent-load pointer chase, 16 MiB\n" + kVerboseIndent +
           "weight=16%  1-core: 12.0 ns/access / 1013   8-core: 12.5 ns/access / 1234\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream out;
    print_row_figures(out.file(), c.def, c.multi, c.single, true, c.ncores);
    EXPECT_EQ(out.visible(), c.expected);
  }
}

TEST(ReportText, DisplayedRateDiffersOnlyOnTheLatencyRow) {
  // The figures agree with each other: 8 threads x 200 million loads / 2.5 s = 640 million loads
  // per second. Inverting that total would give 1.5625 ns, but the latency shown is what one
  // thread waits per load, 2.5 s / 200 million = 12.5 ns.
  const TestResult measured = result(640.0, 1234.4, 2.5, 200, 8);
  for (const TestDef& def : tests) {
    SCOPED_TRACE(def.name);
    // Chosen by the run function and not by index, so this check survives a reordered catalogue.
    const double expected = def.run == run_chase ? 12.5 : 640.0;
    EXPECT_NEAR(displayed_rate(def, measured), expected, 1e-9);
  }
}

TEST(ReportText, SummaryLinesShowScoresAndDuration) {
  // Scores are rounded to whole numbers, so 0.4 shows as 0 and 3019.95 as 3020. The duration is
  // rounded to hundredths: 123456 ms gives 123.46s, and 999 ms rounds up to 1.00s.
  const struct {
    const char* label;
    RunSummary summary;
    std::string expected;
  } cases[] = {
      {"rounded scores",
       {11486.98, 10000.0, 123456},
       "  MULTICORE SCORE                                                 11487\n"
       "  SINGLECORE SCORE                                                10000\n"
       "  TOTAL DURATION                                              123.46s\n"
       "\n"},
      // Whole milliseconds, shown in seconds with two decimals.
      {"small figures",
       {3019.95, 0.4, 999},
       "  MULTICORE SCORE                                                  3020\n"
       "  SINGLECORE SCORE                                                    0\n"
       "  TOTAL DURATION                                                1.00s\n"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream out;
    print_summary_lines(out.file(), c.summary);
    EXPECT_EQ(out.text(), c.expected);
  }
}

TEST(ReportText, SummaryClosesTheTableThenReportsTheRun) {
  // The sums start at zero and take each catalogue entry once. With 10000 as the score everywhere,
  // both composites must come out as 10000 although the weights differ.
  CompositeSums sums = {};
  for (const TestDef& def : tests)
    add_to_composites(&sums, def, result(1, 10000, 2, 1, 1), result(1, 10000, 2, 1, 1));
  // Started 100 s ago: the duration is at least that, and the line shows
  // exactly the duration returned.
  const double run_start = now_seconds() - 100;
  MemoryStream out;
  const RunSummary summary = print_summary(out.file(), sums, run_start);
  EXPECT_NEAR(summary.multicore_score, 10000, 1e-6);
  EXPECT_NEAR(summary.singlecore_score, 10000, 1e-6);
  // A lower bound only, since the clock moves on between taking run_start and printing.
  EXPECT_GE(summary.duration_ms, 100000u);
  char duration_line[128];
  // The exact duration is not known beforehand, so the expected line is built from the returned
  // value.
  std::snprintf(duration_line, sizeof duration_line, "  TOTAL DURATION           %41.2fs\n",
                static_cast<double>(summary.duration_ms) / 1000);
  const std::string expected =
      kLongRule +
      "  MULTICORE SCORE                                                 10000\n"
      "  SINGLECORE SCORE                                                10000\n" +
      duration_line + "\n";
  EXPECT_EQ(out.text(), expected);
}

TEST(ReportText, SummaryMeasuresFromRunStartToNow) {
  CompositeSums sums = {};
  for (const TestDef& def : tests)
    add_to_composites(&sums, def, result(1, 10000, 2, 1, 1), result(1, 10000, 2, 1, 1));
  // A start an hour ahead of the clock has no elapsed time yet.
  const double future_start = now_seconds() + 3600;
  MemoryStream out;
  EXPECT_EQ(print_summary(out.file(), sums, future_start).duration_ms, 0u);
  EXPECT_NE(
      out.text().find("  TOTAL DURATION                                                0.00s\n"),
      std::string::npos);
}

}  // namespace
