/*
 * Sits between callers of posix_memalign and the real one, counts the requests in shared globals,
 * and fails the one that matches an armed size or number.
 */
#include "support/alloc_fail.h"

#include <cerrno>
#include <cstdlib>

extern "C" int __real_posix_memalign(void** block, std::size_t alignment, std::size_t bytes);

namespace {
std::size_t g_fail_size = 0;
int g_fail_ordinal = 0;
int g_seen = 0;
}  // namespace

void fail_next_allocation_of(std::size_t bytes) { g_fail_size = bytes; }

void fail_allocation_number(int ordinal) {
  g_fail_ordinal = g_seen + ordinal;
}

void reset_allocation_failures() {
  g_fail_size = 0;
  g_fail_ordinal = 0;
  g_seen = 0;
}

int allocations_seen() { return g_seen; }

extern "C" int __wrap_posix_memalign(void** block, std::size_t alignment, std::size_t bytes) {
  ++g_seen;
  // g_seen is at least 1 here, so an ordinal of 0 matches nothing: that is the disarmed state.
  if ((g_fail_size != 0 && bytes == g_fail_size) || g_seen == g_fail_ordinal) {
    g_fail_size = 0;
    g_fail_ordinal = 0;
    return ENOMEM;
  }
  return __real_posix_memalign(block, alignment, bytes);
}
