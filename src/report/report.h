// The console report, from the banner to the summary, and the composite
// scores. Every piece writes to the stream it is given; the run driver
// passes standard output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/host_info.h"
#include "measure/catalogue.h"
#include "measure/run_test.h"

inline constexpr const char* kVersion = "0.1.2";

struct RunSummary {
  double multicore_score;
  double singlecore_score;
  uint64_t duration_ms;
};

// Running sums of the two weighted geometric means.
struct CompositeSums {
  double weight_sum;
  double multi_log_sum;
  double single_log_sum;
};

// Banner, host lines, table header and rule; flushes.
void print_header(std::FILE* out, const HostInfo& host);

// The row's leading name field, flushed so it shows while the row runs.
void print_row_name(std::FILE* out, const TestDef& def);

// The rest of the row (all-threads figures), the two verbose lines when
// `verbose` is set, then a flush.
void print_row_figures(std::FILE* out, const TestDef& def,
                       const TestResult& multi, const TestResult& single,
                       bool verbose, int64_t ncores);

// The rate as the table shows it: nanoseconds per access on the Memory
// Latency row, the measured rate elsewhere.
double displayed_rate(const TestDef& def, const TestResult& result);

// Adds one finished row to the composite sums.
void add_to_composites(CompositeSums* sums, const TestDef& def,
                       const TestResult& multi, const TestResult& single);

// exp(weighted log sum / weight sum) for both kinds.
double multicore_composite(const CompositeSums& sums);
double singlecore_composite(const CompositeSums& sums);

// Whole milliseconds from `start` to `end` (seconds), truncated.
uint64_t duration_ms_between(double start, double end);

// The summary lines (two scores, the duration) and the empty line after.
void print_summary_lines(std::FILE* out, const RunSummary& summary);

// The end of the report: the closing rule, then the composites and the
// duration from `run_start` to now, then the summary lines. Not flushed:
// the upload question that follows flushes.
RunSummary print_summary(std::FILE* out, const CompositeSums& sums,
                         double run_start);
