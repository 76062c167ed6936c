// Runs a piece of the program in a child process and collects what it
// printed, how it ended, and whether it left a file descriptor open. A
// crash, a SIGPIPE or a hang then fails the one test instead of the suite.
#pragma once

#include <functional>
#include <string>

struct ChildRun {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 unless the child exited normally
  int signal = 0;        // the signal that ended it, if any
  bool hung = false;     // still running at the guard and killed
};

// The child's exit status when it ended with more descriptors open than it
// began with (a socket not closed).
inline constexpr int kLeakedDescriptorStatus = 99;

// Runs `body` in a forked child with standard output and standard error
// captured and SIGPIPE at its default action, then exits 0 (or with
// kLeakedDescriptorStatus). A child still running after `guard_seconds` is
// killed: a guard against hanging the suite, far above any limit a test
// sets, never an assertion on how long something took.
ChildRun run_in_child(const std::function<void()>& body, int guard_seconds = 20);
