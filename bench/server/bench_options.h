// The server benchmarks' command lines, read strictly. Each program names
// its options in one table (name, kind, range, where the value goes), and
// anything the table does not allow stops the program before it starts a
// server or writes a file, with one line that names the fault: a figure
// measured with a default where the command line asked for something else
// is a figure of another run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_db.h"

enum class OptionKind : uint8_t {
  flag,      // no value: sets *flag
  integer,   // a whole number in [low, high]: *integer
  decimal,   // a decimal number in [low, high] ("0.5", "20"): *decimal
  text,      // any value but the empty one: *text
  integers,  // whole numbers in [low, high] between commas ("1,16,64"): *integers
  backend,   // "sqlite" or "postgresql": *backend
  backends,  // one or both of them between commas: *backends
};

// One row of a program's table, made by the function of its kind below:
// the pointer of its kind is set and the others are null. `low` and `high`
// bound a number, or each number of a list, both included.
struct BenchOption {
  const char* name;   // "--seconds"
  OptionKind kind;
  const char* value;  // the value as the help names it ("S", "N,N,..."); "" for a flag
  const char* help;   // one line: what it sets, and its default
  double low;
  double high;
  bool* flag;
  int64_t* integer;
  double* decimal;
  std::string* text;
  std::vector<int64_t>* integers;
  Backend* backend;
  std::vector<Backend>* backends;
};

BenchOption flag_option(const char* name, bool* where, const char* help);
BenchOption integer_option(const char* name, int64_t* where, int64_t low, int64_t high,
                           const char* value, const char* help);
BenchOption decimal_option(const char* name, double* where, double low, double high,
                           const char* value, const char* help);
BenchOption text_option(const char* name, std::string* where, const char* value,
                        const char* help);
BenchOption integers_option(const char* name, std::vector<int64_t>* where, int64_t low,
                            int64_t high, const char* value, const char* help);
BenchOption backend_option(const char* name, Backend* where, const char* help);
BenchOption backends_option(const char* name, std::vector<Backend>* where, const char* help);

struct OptionsRead {
  bool ok = false;
  bool help = false;   // -h or --help was given: nothing after it was read
  std::string error;   // one line, without the program's name, when !ok
};

// Reads `args` (the program's name excluded) in order into the places the
// rows name. Each option takes its value as the next argument or after
// '='; a list replaces the default rather than adding to it, and an option
// given twice keeps its last value. Stops at the first refusal: an
// argument that names no row, a value missing, given to a flag, empty, not
// of its kind or out of its range.
OptionsRead read_bench_options(std::span<const BenchOption> options,
                               const std::vector<std::string_view>& args);

// "usage: PROGRAM [options]", `purpose`, then one line per row and -h.
std::string bench_options_help(const char* program, const char* purpose,
                               std::span<const BenchOption> options);

// What a benchmark's main calls first: on -h/--help prints the help on
// standard output and exits 0; on a refusal prints "PROGRAM: <error>" on
// standard error and exits 2.
void read_bench_options_or_exit(int argc, char** argv, const char* program, const char* purpose,
                                std::span<const BenchOption> options);
