// The console report: banner, host lines, one table row per test (the name
// before the test runs, the figures after), the verbose lines, and the
// summary with the two composite scores and the total duration.

#include "report/report.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "clock.h"

namespace {

// Column widths of the results table, shared by the header, the rows, the
// verbose lines and the summary. The time prints one column narrower than
// its header so that the "s" after it ends under the header's last letter.
constexpr int kNameWidth = 24;
constexpr int kRateWidth = 12;
constexpr int kUnitWidth = 11;
constexpr int kTimeWidth = 8;
constexpr int kTimeFigureWidth = kTimeWidth - 1;
constexpr int kScoreWidth = 9;
// The summary figures end where the SCORE column ends: the rate, the two
// spaces, the unit, a space, the time, a space and the score.
constexpr int kSummaryWidth = kRateWidth + 2 + kUnitWidth + 1 + kTimeWidth + 1 + kScoreWidth;
// The duration and its "s" end two columns before the score figures.
constexpr int kDurationWidth = 41;

constexpr int kShortRuleLength = 66;  // under the banner
constexpr int kLongRuleLength = 74;   // around the table

// Nanoseconds per second: the Memory Latency row shows time per access.
constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kMillisecondsPerSecond = 1000;

// A score that is not positive (0, negative, NaN) would make the logarithm
// infinite or undefined; it counts as this tiny score instead, which drags
// the composite down hard without destroying it.
constexpr double kFloorScore = 1e-9;

void print_rule(std::FILE* out, int length) {
  std::fputs("  ", out);
  for (int i = 0; i < length; ++i) std::fputc('-', out);
  std::fputc('\n', out);
}

void print_host_lines(std::FILE* out, const HostInfo& host) {
  std::fprintf(out, "  CPU:       %s\n", host.cpu);
  std::fprintf(out, "  cores:     %ld physical / %ld threads\n", host.cpu_cores, host.cpu_threads);
  std::fprintf(out, "  memory:    %ld MB\n", host.memory_mb);
  std::fprintf(out, "  OS:        %s (%s)\n", host.operating_system, "x86-64");
  std::fprintf(out, "  compiler:  %s\n", host.compiler);
}

void print_verbose_lines(std::FILE* out, const TestDef& def, const TestResult& multi,
                         const TestResult& single, int64_t ncores) {
  std::fprintf(out, "  %-*s   %s\n", kNameWidth, "", def.description);
  std::fprintf(out, "  %-*s   weight=%.0f%%  1-core: %.1f %s / %.0f   %ld-core: %.1f %s / %.0f\n",
               kNameWidth, "", def.weight, displayed_rate(def, single), def.unit, single.score,
               ncores, displayed_rate(def, multi), def.unit, multi.score);
}

double composite_term(double score) { return score > 0 ? score : kFloorScore; }

}  // namespace

void print_header(std::FILE* out, const HostInfo& host) {
  std::fprintf(out, "  tolvarine %s - multi-core CPU benchmark\n", kVersion);
  print_rule(out, kShortRuleLength);
  print_host_lines(out, host);
  std::fputc('\n', out);
  std::fprintf(out, "  %-*s %*s  %-*s %*s %*s\n", kNameWidth, "TEST", kRateWidth, "RATE",
               kUnitWidth, "UNIT", kTimeWidth, "TIME", kScoreWidth, "SCORE");
  print_rule(out, kLongRuleLength);
  std::fflush(out);
}

void print_row_name(std::FILE* out, const TestDef& def) {
  std::fprintf(out, "  %-*s", kNameWidth, def.name);
  std::fflush(out);
}

void print_row_figures(std::FILE* out, const TestDef& def, const TestResult& multi,
                       const TestResult& single, bool verbose, int64_t ncores) {
  std::fprintf(out, " %*.1f  %-*s %*.2fs %*.0f\n", kRateWidth, displayed_rate(def, multi),
               kUnitWidth, def.unit, kTimeFigureWidth, multi.best_seconds, kScoreWidth,
               multi.score);
  if (verbose) print_verbose_lines(out, def, multi, single, ncores);
  std::fflush(out);
}

// The chase row is scored on loads per second like every other row, but
// people read latency as time per load on one thread.
double displayed_rate(const TestDef& def, const TestResult& result) {
  if (def.run != run_chase) return result.rate;
  return result.best_seconds / (static_cast<double>(result.iterations) * def.ops_per_iteration) *
         kNanosecondsPerSecond;
}

void add_to_composites(CompositeSums* sums, const TestDef& def, const TestResult& multi,
                       const TestResult& single) {
  sums->weight_sum += def.weight;
  sums->multi_log_sum += std::log(composite_term(multi.score)) * def.weight;
  sums->single_log_sum += std::log(composite_term(single.score)) * def.weight;
}

double multicore_composite(const CompositeSums& sums) {
  return std::exp(sums.multi_log_sum / sums.weight_sum);
}

double singlecore_composite(const CompositeSums& sums) {
  return std::exp(sums.single_log_sum / sums.weight_sum);
}

// Truncated toward zero. The monotonic clock does not run backwards, but
// converting a negative or NaN product to an unsigned integer is undefined,
// so those give 0; a product beyond the type's range gives its maximum.
uint64_t duration_ms_between(double start, double end) {
  const double milliseconds = (end - start) * kMillisecondsPerSecond;
  if (!(milliseconds > 0)) return 0;
  constexpr double kBeyondRange = 18446744073709551616.0;  // 2^64
  if (milliseconds >= kBeyondRange) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(milliseconds);
}

void print_summary_lines(std::FILE* out, const RunSummary& summary) {
  std::fprintf(out, "  %-*s %*.0f\n", kNameWidth, "MULTICORE SCORE", kSummaryWidth,
               summary.multicore_score);
  std::fprintf(out, "  %-*s %*.0f\n", kNameWidth, "SINGLECORE SCORE", kSummaryWidth,
               summary.singlecore_score);
  std::fprintf(out, "  %-*s %*.2fs\n", kNameWidth, "TOTAL DURATION", kDurationWidth,
               static_cast<double>(summary.duration_ms) / kMillisecondsPerSecond);
  std::fputc('\n', out);
}

// The duration ends once the table and the composites are done; the summary
// lines themselves are not part of it.
RunSummary print_summary(std::FILE* out, const CompositeSums& sums, double run_start) {
  print_rule(out, kLongRuleLength);
  RunSummary summary;
  summary.multicore_score = multicore_composite(sums);
  summary.singlecore_score = singlecore_composite(sums);
  summary.duration_ms = duration_ms_between(run_start, now_seconds());
  print_summary_lines(out, summary);
  return summary;
}
