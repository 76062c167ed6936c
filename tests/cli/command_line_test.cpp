// The command line, by running the built program: exact matching of the
// options, help ending the examination, the unknown-option message and the
// exit statuses, and nothing printed before the whole line is accepted.

#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace {

const std::string kUsage = std::string("usage: ") + SV_BINARY + " [-v|--verbose]\n";

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

std::string unknown(const std::string& arg) { return "sarvolin: unknown option '" + arg + "'\n"; }

}  // namespace

TEST(CommandLine, HelpAndUnknownOptions) {
  const Case cases[] = {
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"-v", "-h"}, kUsage, "", 0},               // help after a valid option: no benchmark
      {{"--verbose", "--help"}, kUsage, "", 0},
      {{"-h", "junk"}, kUsage, "", 0},             // nothing after help is examined
      {{"-h", ""}, kUsage, "", 0},
      {{"junk", "-h"}, "", unknown("junk"), 1},    // the unknown option comes first
      {{""}, "", unknown(""), 1},
      {{"-"}, "", unknown("-"), 1},
      {{"-V"}, "", unknown("-V"), 1},
      {{"-vv"}, "", unknown("-vv"), 1},
      {{"--verbose=1"}, "", unknown("--verbose=1"), 1},
      {{"--VERBOSE"}, "", unknown("--VERBOSE"), 1},
      {{"-H"}, "", unknown("-H"), 1},
      {{"--"}, "", unknown("--"), 1},
      {{"-v", "-v", "extra words"}, "", unknown("extra words"), 1},  // nothing probed or printed first
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "'" + arg + "' ";
    const RunOutput run = run_sarvolin(c.args);
    EXPECT_EQ(run.out, c.out) << label;
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(run.exit_status, c.status) << label;
  }
}

TEST(CommandLine, UsageShowsTheProgramNameAsInvoked) {
  const RunOutput run = run_sarvolin({"--help"}, {}, "./some/other-name");
  EXPECT_EQ(run.out, "usage: ./some/other-name [-v|--verbose]\n");
  EXPECT_EQ(run.exit_status, 0);
}

TEST(CommandLine, RepeatedVerboseOptionsStartTheRun) {
  // The run itself takes minutes; that it starts preparing is enough here.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-v", "-v"}, {"--verbose"}, {"-v", "--verbose"}}) {
    RunOptions options;
    options.stop_after = "\n  preparing workloads...";
    const RunOutput run = run_sarvolin(args, options);
    EXPECT_TRUE(run.stopped) << run.out;
    EXPECT_EQ(run.out.rfind(options.stop_after, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
}
