// A write to a connection the server has already closed raises SIGPIPE,
// whose default action ends the process. While the upload runs the signal
// is blocked for this thread; one that the upload raised is taken off the
// pending set before the previous mask returns, and a SIGPIPE that was
// pending before is left for the caller.
#pragma once

#include <signal.h>

struct SigpipeBlock {
  sigset_t previous_mask;
  bool was_pending;
};

SigpipeBlock block_sigpipe();
void unblock_sigpipe(const SigpipeBlock& block);
