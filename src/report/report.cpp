// Placeholder until this unit is written.
#include "report/report.h"
void print_header(std::FILE*, const HostInfo&) {}
void print_row_name(std::FILE* out, const TestDef& def) { std::fprintf(out, "  %-24s", def.name); std::fflush(out); }
void print_row_figures(std::FILE* out, const TestDef&, const TestResult& m, const TestResult&, bool, int64_t) { std::fprintf(out, " %f\n", m.rate); std::fflush(out); }
double displayed_rate(const TestDef&, const TestResult& r) { return r.rate; }
void add_to_composites(CompositeSums*, const TestDef&, const TestResult&, const TestResult&) {}
double multicore_composite(const CompositeSums&) { return 0; }
double singlecore_composite(const CompositeSums&) { return 0; }
uint64_t duration_ms_between(double, double) { return 0; }
void print_summary_lines(std::FILE*, const RunSummary&) {}
RunSummary print_summary(std::FILE*, const CompositeSums&, double) { return {}; }
