// The server benchmarks' option reader, and each benchmark run with its
// help and with a command line it must refuse: catches a value read
// loosely (trailing text, a gap in a list, a number out of range), an
// option or flag ignored, and a benchmark that starts its work despite a
// command line it cannot read.

#include "bench_options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.h"

namespace {

// Checks the option reader in process against a table with one option of each kind, then runs the
// built benchmark programs. table_of ties its rows to the fields of a Settings, read_into reads a
// command line through those rows, and the tests look at both the outcome returned and the fields.
// The initial values here are the defaults, which a field keeps when no argument mentions it.
// Reading writes into the Settings, so each case starts from a fresh one.
struct Settings {
  bool plain = false;
  int64_t rounds = 5;
  double seconds = 5;
  std::string dir = ".";
  std::vector<int64_t> clients = {1, 16};
  Backend backend = Backend::sqlite;
  std::vector<Backend> backends = {Backend::sqlite};
};

// One row of each kind.
std::vector<BenchOption> table_of(Settings* s) {
  // The rows carry the addresses of the fields, so *s has to outlive the table. Both bounds belong
  // to the range: --rounds takes 1 and 1000 and refuses 0 and 1001. The defaults in the help texts
  // are typed by hand and have to follow the initial values in Settings.
  return {flag_option("--plain", &s->plain, "plain HTTP"),
          integer_option("--rounds", &s->rounds, 1, 1000, "N", "rounds (default 5)"),
          decimal_option("--seconds", &s->seconds, 0.5, 60, "S", "seconds (default 5)"),
          text_option("--dir", &s->dir, "FOLDER", "a folder (default .)"),
          integers_option("--clients", &s->clients, 1, 64, "N,N,...", "clients (default 1,16)"),
          backend_option("--backend", &s->backend, "one database (default sqlite)"),
          backends_option("--backends", &s->backends, "databases (default sqlite)")};
}

// The table lives only for this call; what was read stays behind in *s, through the addresses the
// rows hold.
OptionsRead read_into(Settings* s, const std::vector<std::string_view>& args) {
  const std::vector<BenchOption> table = table_of(s);
  return read_bench_options(table, args);
}

using Backends = std::vector<Backend>;
using Numbers = std::vector<int64_t>;

// A row's check is a lambda without captures, so that it converts to the plain function pointer in
// Case. Only the first '=' parts name from value, so --dir=a=b c sets dir to "a=b c". A given list
// replaces the default: --clients 64 leaves {64}, not {1, 16, 64}.
TEST(BenchOptions, AcceptedCommandLinesSetTheirPlaces) {
  struct Case {
    const char* what;
    std::vector<std::string_view> args;
    bool (*check)(const Settings&);
  } cases[] = {
      {"defaults kept", {},
       [](const Settings& s) {
         // Comparing doubles with == is exact here, since 5, 0.5 and 60 all have exact binary
         // forms.
         return !s.plain && s.rounds == 5 && s.seconds == 5 && s.dir == "." &&
                s.clients == Numbers{1, 16} && s.backend == Backend::sqlite &&
                s.backends == Backends{Backend::sqlite};
       }},
      {"flag", {"--plain"}, [](const Settings& s) { return s.plain; }},
      {"lowest whole number", {"--rounds", "1"}, [](const Settings& s) { return s.rounds == 1; }},
      {"highest, after '='", {"--rounds=1000"}, [](const Settings& s) { return s.rounds == 1000; }},
      {"lowest decimal", {"--seconds", "0.5"}, [](const Settings& s) { return s.seconds == 0.5; }},
      {"highest decimal, whole", {"--seconds", "60"},
       [](const Settings& s) { return s.seconds == 60; }},
      {"text with '=' and a blank", {"--dir=a=b c"},
       [](const Settings& s) { return s.dir == "a=b c"; }},
      {"one number replaces the list", {"--clients", "64"},
       [](const Settings& s) { return s.clients == Numbers{64}; }},
      {"several numbers", {"--clients", "2,1,64"},
       [](const Settings& s) { return s.clients == Numbers{2, 1, 64}; }},
      {"one backend", {"--backend", "postgresql"},
       [](const Settings& s) { return s.backend == Backend::postgresql; }},
      {"backends in the order given", {"--backends", "postgresql,sqlite"},
       [](const Settings& s) {
         return s.backends == Backends{Backend::postgresql, Backend::sqlite};
       }},
      {"the last of a repeated option",
       {"--rounds", "2", "--clients", "3,4", "--rounds", "3", "--clients", "5"},
       [](const Settings& s) { return s.rounds == 3 && s.clients == Numbers{5}; }},
  };
  for (const Case& c : cases) {
    Settings s;
    const OptionsRead outcome = read_into(&s, c.args);
    // ok is also true for a help request, so help has to be false as well.
    EXPECT_TRUE(outcome.ok && !outcome.help) << c.what << ": " << outcome.error;
    EXPECT_TRUE(c.check(s)) << c.what;
  }
}

// The texts are compared whole, so a changed bound or name in table_of has to be carried into
// them. A flag does not take the next argument, which is why the 1 after --plain is refused as an
// option of its own. --rounds at the end has no value, while --rounds= has an empty one and gets
// the range message. nan is neither below 0.5 nor above 60 in a comparison, and 0x10 would be 16,
// within the range, to strtod.
TEST(BenchOptions, RefusalsNameTheOptionAndTheValue) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus' (try --help)"},
      {{"--bogus=1"}, "unknown option '--bogus=1' (try --help)"},
      {{"rounds"}, "unknown option 'rounds' (try --help)"},
      {{"-r"}, "unknown option '-r' (try --help)"},
      {{"--plain", "1"}, "unknown option '1' (try --help)"},
      {{"--plain=1"}, "--plain takes no value"},
      {{"--rounds"}, "--rounds needs a value"},
      {{"--plain", "--rounds"}, "--rounds needs a value"},
      {{"--rounds", "0"}, "--rounds wants a whole number from 1 to 1000, not '0'"},
      {{"--rounds", "1001"}, "--rounds wants a whole number from 1 to 1000, not '1001'"},
      {{"--rounds", "5x"}, "--rounds wants a whole number from 1 to 1000, not '5x'"},
      {{"--rounds", "+5"}, "--rounds wants a whole number from 1 to 1000, not '+5'"},
      {{"--rounds", " 5"}, "--rounds wants a whole number from 1 to 1000, not ' 5'"},
      {{"--rounds", "2.0"}, "--rounds wants a whole number from 1 to 1000, not '2.0'"},
      {{"--rounds", "99999999999999999999"},
       "--rounds wants a whole number from 1 to 1000, not '99999999999999999999'"},
      {{"--rounds="}, "--rounds wants a whole number from 1 to 1000, not ''"},
      {{"--seconds", "0.4"}, "--seconds wants a number from 0.5 to 60, not '0.4'"},
      {{"--seconds", "5s"}, "--seconds wants a number from 0.5 to 60, not '5s'"},
      {{"--seconds", "nan"}, "--seconds wants a number from 0.5 to 60, not 'nan'"},
      {{"--seconds", "inf"}, "--seconds wants a number from 0.5 to 60, not 'inf'"},
      {{"--seconds", "0x10"}, "--seconds wants a number from 0.5 to 60, not '0x10'"},
      {{"--dir", ""}, "--dir needs a non-empty value"},
      {{"--clients", "1,,2"}, "--clients wants whole numbers from 1 to 64 between commas, not '1,,2'"},
      {{"--clients", "1,"}, "--clients wants whole numbers from 1 to 64 between commas, not '1,'"},
      {{"--clients", ",1"}, "--clients wants whole numbers from 1 to 64 between commas, not ',1'"},
      {{"--clients", "1,65"},
       "--clients wants whole numbers from 1 to 64 between commas, not '1,65'"},
      {{"--clients", "1;2"}, "--clients wants whole numbers from 1 to 64 between commas, not '1;2'"},
      {{"--backend", "mysql"}, "--backend wants sqlite or postgresql, not 'mysql'"},
      {{"--backend", "sqlite,postgresql"},
       "--backend wants sqlite or postgresql, not 'sqlite,postgresql'"},
      {{"--backend", "SQLite"}, "--backend wants sqlite or postgresql, not 'SQLite'"},
      {{"--backends", "sqlite,"},
       "--backends wants sqlite, postgresql or both between commas, not 'sqlite,'"},
      {{"--backends", "postgres"},
       "--backends wants sqlite, postgresql or both between commas, not 'postgres'"},
      // A refusal stops the reading: a later --help is not reached.
      {{"--rounds", "x", "--help"}, "--rounds wants a whole number from 1 to 1000, not 'x'"},
  };
  for (const Case& c : cases) {
    Settings s;
    const OptionsRead outcome = read_into(&s, c.args);
    EXPECT_FALSE(outcome.ok) << c.error;
    EXPECT_EQ(outcome.error, c.error);
  }
  // A refused list leaves the default whole rather than half replaced.
  Settings s;
  // 8 is within 1 to 64 and 99 is not, so a reader that stored numbers as it went would leave {8}
  // here.
  EXPECT_FALSE(read_into(&s, {"--clients", "8,99"}).ok);
  // The extra parentheses keep the macro from taking the comma inside the braces as one between
  // its arguments.
  EXPECT_EQ(s.clients, (Numbers{1, 16}));
}

TEST(BenchOptions, HelpListsEveryOptionInOneColumn) {
  // In the third line --help ends the reading: --bogus after it, which would be refused, is not
  // reached.
  for (const std::vector<std::string_view>& args : std::vector<std::vector<std::string_view>>{
           {"-h"}, {"--help"}, {"--rounds", "2", "--help", "--bogus"}}) {
    Settings s;
    const OptionsRead outcome = read_into(&s, args);
    EXPECT_TRUE(outcome.ok && outcome.help) << args.size();
  }
  Settings s;
  const std::vector<BenchOption> table = table_of(&s);
  const std::vector<std::string> lines =
      split_lines(bench_options_help("some-bench", "What it measures.", table));
  // With the seven rows of table_of this makes 11 lines: three before the options, the rows at 3
  // to 9, and the line for help itself at 10. It is an ASSERT because the indexing below would
  // otherwise run past the end.
  ASSERT_EQ(lines.size(), 3 + table.size() + 1);
  EXPECT_EQ(lines[0], "usage: some-bench [options]");
  EXPECT_EQ(lines[1], "What it measures.");
  // Measured from the first row, so a longer option may move the column as long as all rows move
  // together.
  const std::size_t column = lines[3].find("plain HTTP");
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A flag has an empty value name and so no blank after its own name: "  --plain" but "
    // --rounds N".
    const std::string head = "  " + std::string(table[i].name) +
                             (table[i].value[0] != '\0' ? " " : "") + table[i].value;
    EXPECT_TRUE(lines[3 + i].starts_with(head + "  ")) << lines[3 + i];
    EXPECT_EQ(lines[3 + i].find(table[i].help), column) << lines[3 + i];
  }
  EXPECT_EQ(lines.back().find("show this text"), column);
}

// Each benchmark: its help, and one command line it refuses before it
// starts anything (a benchmark that went on would run past the timeout).
TEST(BenchPrograms, HelpAndRefusal) {
  // Each refused line has to be one the program rejects while reading its options, or the run
  // would start real work.
  struct Case {
    const char* program;
    const char* listed;  // a line of its help
    std::vector<std::string> refused;
    const char* error;
  } cases[] = {
      {"sarvolin-server-bench", "  --backends sqlite,postgresql  ", {"--seconds", "5s"},
       "--seconds wants a number from 0.1 to 3600, not '5s'"},
      {"sarvolin-server-store-bench", "  --threads N,N,...  ", {"--threads", "16,"},
       "--threads wants whole numbers from 1 to 1024 between commas, not '16,'"},
      {"sarvolin-server-pages-bench", "  --sizes N,N,...  ", {"sqlite", "1000"},
       "unknown option 'sqlite' (try --help)"},
      {"sarvolin-server-cpu-bench", "  --backend sqlite|postgresql  ", {"--backend", "mysql"},
       "--backend wants sqlite or postgresql, not 'mysql'"},
      {"sarvolin-server-attack-bench", "  --idle N  ", {"--held"}, "--held needs a value"},
      {"sarvolin-server-scale-bench", "  --parts LIST  ", {"--rounds", "0"},
       "--rounds wants a whole number from 1 to 100, not '0'"},
  };
  RunOptions quick;
  quick.timeout_seconds = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string path = std::string(SV_BENCH_DIR) + "/" + c.program;
    const RunOutput help = run_program(path, {"--help"}, quick);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: " + std::string(c.program) + " [options]\n"))
        << help.out;
    EXPECT_NE(help.out.find(c.listed), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    const RunOutput refused = run_program(path, c.refused, quick);
    // A refusal differs from help in status and stream: 2 instead of 0, and one line on standard
    // error, led by the program's name, with standard output left empty.
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, std::string(c.program) + ": " + c.error + "\n");
    EXPECT_EQ(refused.out, "");
  }
}

}  // namespace
