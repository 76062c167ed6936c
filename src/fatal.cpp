#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr std::size_t kBufferAlignment = 64;
}

void fatal(int status, const char* format, ...) {
  std::fputs("sarvolin: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(status);
}

void* alloc_aligned(std::size_t bytes) {
  void* block = nullptr;
  // posix_memalign reports failure by its result; a null block with a zero
  // result is treated the same way.
  if (posix_memalign(&block, kBufferAlignment, bytes) != 0 || block == nullptr)
    fatal(kExitFailure, "out of memory (%zu bytes)\n", bytes);
  return block;
}

void free_aligned(void* block) { std::free(block); }
