// The adapters: n iterations of one workload in one Workspace. Every copy an
// adapter makes is part of the measured work.

#include <cstring>

#include "kernels/chacha20.h"
#include "kernels/gravity.h"
#include "kernels/lz77.h"
#include "kernels/mixing.h"
#include "kernels/sieve_sort_chase.h"
#include "kernels/simd.h"
#include "measure/catalogue.h"
#include "workload/inputs.h"

namespace {
constexpr uint64_t kMixStepsPerIteration = 100000;   // int, fp and SIMD steps
constexpr uint64_t kSieveLimit = 2000000;
constexpr uint64_t kChaseStepsPerIteration = 1000000;
}  // namespace

uint64_t run_int(uint64_t n, Workspace*) { return sv_int_math(n * kMixStepsPerIteration); }

uint64_t run_fp(uint64_t n, Workspace*) { return sv_fp_math(n * kMixStepsPerIteration); }

uint64_t run_primes(uint64_t n, Workspace* ws) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += sv_primes(kSieveLimit, ws->sieve);
  return sum;
}

uint64_t run_simd(uint64_t n, Workspace* ws) {
  std::memcpy(ws->simd_state, g_simd_src, kSimdStateBytes);
  return sv_simd(n * kMixStepsPerIteration, ws->simd_state);
}

uint64_t run_compress(uint64_t n, Workspace* ws) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += sv_compress(g_corpus, kCorpusBytes, ws->hash_table);
  return sum;
}

// cipher_buf is never restored: each call encrypts what the last one left,
// and the checksum, taken over the keystream alone, stays the same.
uint64_t run_crypto(uint64_t n, Workspace* ws) {
  return sv_chacha20(ws->cipher_buf, kCipherBytes, g_key, n);
}

uint64_t run_physics(uint64_t n, Workspace* ws) {
  std::memcpy(ws->bodies, g_bodies_src, kBodiesBytes);
  return sv_physics(ws->bodies, kBodyCount, n);
}

// The kernel sorts in place, so every iteration starts from fresh keys.
uint64_t run_sort(uint64_t n, Workspace* ws) {
  uint64_t hash = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(ws->sort_keys, g_sort_src, kSortBytes);
    hash ^= sv_sort(ws->sort_keys, kSortKeyCount);
  }
  return hash;
}

uint64_t run_chase(uint64_t n, Workspace* ws) {
  return sv_chase(ws->chase_ring, n * kChaseStepsPerIteration);
}
