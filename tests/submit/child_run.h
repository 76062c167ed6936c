// Runs a piece of the program in a forked child and collects what it
// printed, how it ended, and whether it left a file descriptor open. A
// crash, a SIGPIPE or a hang then fails the one test instead of the suite.
#pragma once

#include <functional>

#include "support/run_binary.h"

// The child's exit status when it ended with more descriptors open than it
// began with (a socket not closed).
inline constexpr int kLeakedDescriptorStatus = 99;

// Runs `body` in a forked child with standard output and standard error
// captured and SIGPIPE at its default action, then exits 0 (or with
// kLeakedDescriptorStatus). A child still running after `guard_seconds` is
// killed and reported as timed out: a guard against hanging the suite, far
// above any limit a test sets, never an assertion on how long something
// took.
RunOutput run_in_child(const std::function<void()>& body, int guard_seconds = 20);
