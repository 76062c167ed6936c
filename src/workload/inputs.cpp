// Placeholder until this unit is written.
#include "workload/inputs.h"
#include "fatal.h"
const char* const words[kWordCount] = {};
uint64_t rng_state = kSeed;
uint64_t rng_next() { return 0; }
uint8_t* g_corpus; uint8_t* g_cipher_src; uint8_t g_key[kKeyBytes]; uint8_t* g_simd_src; Body* g_bodies_src; uint32_t* g_sort_src;
void generate_inputs() { g_corpus = static_cast<uint8_t*>(alloc_aligned(kCorpusBytes)); g_cipher_src = static_cast<uint8_t*>(alloc_aligned(kCipherBytes)); g_simd_src = static_cast<uint8_t*>(alloc_aligned(kSimdStateBytes)); g_bodies_src = static_cast<Body*>(alloc_aligned(kBodiesBytes)); g_sort_src = static_cast<uint32_t*>(alloc_aligned(kSortBytes)); }
void release_inputs() {}
