/*
 * Keeps SIGPIPE blocked between two paired calls on one thread, the first saving the mask and
 * pending state the second needs.
 */
#include "submit/sigpipe_block.h"

#include <pthread.h>
#include <time.h>

namespace {

sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeBlock block_sigpipe() {
  SigpipeBlock block;
  const sigset_t set = sigpipe_only();
  pthread_sigmask(SIG_BLOCK, &set, &block.previous_mask);
  sigset_t pending;
  sigpending(&pending);
  block.was_pending = sigismember(&pending, SIGPIPE) == 1;
  return block;
}

void unblock_sigpipe(const SigpipeBlock& block) {
  if (!block.was_pending) {
    const sigset_t set = sigpipe_only();
    const timespec no_wait = {0, 0};
    // The zero timeout only polls: once no SIGPIPE is pending the call returns -1 at once, ending
    // the loop.
    while (sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &block.previous_mask, nullptr);
}
