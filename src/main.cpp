// The run driver: accepts the command line, then performs every phase of the
// benchmark once, in order, on the initial thread.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "fatal.h"
#include "host/host_info.h"
#include "measure/catalogue.h"
#include "measure/run_test.h"
#include "report/report.h"
#include "submit/submit.h"
#include "workload/inputs.h"
#include "workload/workspace.h"

namespace {

bool is_verbose_flag(const char* arg) {
  return std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0;
}

bool is_help_flag(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

// Examines the arguments left to right. Help ends the process at once, so
// nothing after it is looked at; an unknown argument is fatal.
bool parse_command_line(int argc, char** argv) {
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (is_verbose_flag(argv[i])) {
      verbose = true;
    } else if (is_help_flag(argv[i])) {
      std::printf("usage: %s [-v|--verbose]\n", argv[0]);
      std::exit(kExitOk);
    } else {
      fatal(kExitFailure, "unknown option '%s'\n", argv[i]);
    }
  }
  return verbose;
}

int64_t logical_processors_online() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

void prepare_workloads() {
  std::fputs("\n  preparing workloads...", stdout);
  std::fflush(stdout);
  generate_inputs();
  create_workspaces();
  std::fputs(" done\n\n", stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = parse_command_line(argc, argv);

  g_ncores = logical_processors_online();
  const HostInfo host = probe_host(g_ncores);
  const double run_start = now_seconds();

  prepare_workloads();
  print_header(stdout, host);

  TestResult multi_results[kTestCount];
  TestResult single_results[kTestCount];
  CompositeSums sums = {};
  for (std::size_t i = 0; i < kTestCount; ++i) {
    const TestDef& def = tests[i];
    print_row_name(stdout, def);
    run_test(&multi_results[i], &def, static_cast<int>(g_ncores));
    run_test(&single_results[i], &def, 1);
    print_row_figures(stdout, def, multi_results[i], single_results[i],
                      verbose, g_ncores);
    add_to_composites(&sums, def, multi_results[i], single_results[i]);
  }
  const RunSummary summary = print_summary(stdout, sums, run_start);

  release_workspaces();
  release_inputs();

  submit_result(host, summary);
  return kExitOk;
}
