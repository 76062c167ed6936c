// Runs a program as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunOptions {
  std::string stdin_text;           // written to the child, then closed (EOF)
  std::vector<std::string> env;     // extra NAME=value entries
  long address_space_limit = 0;     // RLIMIT_AS in bytes, 0 for none
  int timeout_seconds = 60;         // the child is killed after this long
  std::string stop_after;           // kill the child once stdout holds this
};

struct RunOutput {
  std::string out;
  std::string err;
  int exit_status = -1;   // -1 unless the child exited normally
  int signal = 0;         // the signal that ended it, if any
  bool timed_out = false;
  bool stopped = false;   // killed because stdout reached `stop_after`
};

// Reads a forked child's standard output and standard error pipes (the
// read ends, closed here) to their ends and waits for it. A child still
// running after `timeout_seconds`, or whose output comes to hold
// `stop_after` (when not empty), is killed.
RunOutput collect_child(pid_t child, int out_fd, int err_fd, int timeout_seconds,
                        const std::string& stop_after = "");

// Runs `path` with argv[0] = `argv0` (the path when empty) and `args`.
RunOutput run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& options = {}, const std::string& argv0 = "");

// The built sarvolin binary.
inline RunOutput run_sarvolin(const std::vector<std::string>& args,
                              const RunOptions& options = {},
                              const std::string& argv0 = "") {
  return run_program(SV_BINARY, args, options, argv0);
}

// `text` split at line feeds; a final line without one is kept.
std::vector<std::string> split_lines(const std::string& text);
