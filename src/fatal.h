// The program's two ways to end early: a fatal message, and a memory request
// that cannot be met. Both stop the process through exit(), never abort(),
// so that what is already buffered on standard output still reaches the user.
#pragma once

#include <cstddef>

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;            // unknown option, out of memory
inline constexpr int kExitNondeterministic = 2;   // a test's checksums disagreed

// Prints "sarvolin: " and the formatted message on standard error, then
// exits with the given status.
[[noreturn]] void fatal(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Every heap buffer of the program comes from here: 64-byte aligned, so no
// cache line is shared between two buffers. A failed request prints
// "sarvolin: out of memory (<bytes> bytes)" and exits with status 1.
[[nodiscard]] void* alloc_aligned(std::size_t bytes);

// The same request, typed for the buffer it holds.
template <typename T>
[[nodiscard]] T* alloc_aligned_as(std::size_t bytes) {
  return static_cast<T*>(alloc_aligned(bytes));
}

void free_aligned(void* block);
