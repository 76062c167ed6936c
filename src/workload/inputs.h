// The seeded generator and the shared input sets: every byte a workload reads
// comes from one SplitMix64 stream drawn in a fixed order, so every run on
// every machine works on identical data. Written once by generate_inputs,
// read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/gravity.h"

inline constexpr uint64_t kSeed = 0x5a17e0c1b3d29f64;  // fixed for every build

inline constexpr std::size_t kCorpusBytes = 4194304;
inline constexpr std::size_t kCipherBytes = 1048576;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSimdStateBytes = 256;
inline constexpr std::size_t kBodyCount = 512;
inline constexpr std::size_t kBodiesBytes = kBodyCount * sizeof(Body);
inline constexpr std::size_t kSortKeyCount = 1048576;
inline constexpr std::size_t kSortBytes = kSortKeyCount * sizeof(uint32_t);

inline constexpr std::size_t kWordCount = 22;
extern const char* const words[kWordCount];

// SplitMix64's increment (the golden ratio in 64 bits) and its two
// finalizer multipliers.
inline constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15;
inline constexpr uint64_t kMixMultiplier1 = 0xbf58476d1ce4e5b9;
inline constexpr uint64_t kMixMultiplier2 = 0x94d049bb133111eb;

// One SplitMix64 step on `state`: rng_next is this step on rng_state, and
// the ring builders take it on private copies of the stream.
inline uint64_t splitmix64_next(uint64_t& state) {
  state += kGoldenGamma;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * kMixMultiplier1;
  z = (z ^ (z >> 27)) * kMixMultiplier2;
  return z ^ (z >> 31);
}

// Every draw adds the same increment whatever it returns, so the state
// `draws` draws after `state` is known without taking them (mod 2^64).
inline constexpr uint64_t splitmix64_jump(uint64_t state, uint64_t draws) {
  return state + draws * kGoldenGamma;
}

extern uint64_t rng_state;
uint64_t rng_next();

extern uint8_t* g_corpus;
extern uint8_t* g_cipher_src;
extern uint8_t g_key[kKeyBytes];
extern uint8_t* g_simd_src;
extern Body* g_bodies_src;
extern uint32_t* g_sort_src;

// Reseeds the stream, allocates the five shared sets and fills them and g_key.
void generate_inputs();
// Frees the five sets: corpus, cipher source, SIMD state, bodies, sort keys.
void release_inputs();
