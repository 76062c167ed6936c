// The shared input sets. generate_inputs reseeds the one SplitMix64 stream
// and fills, in a fixed order, the text corpus, the cipher input, the key,
// the SIMD state, the sort keys and the bodies. Every element takes its own
// draw, so the bytes depend only on the seed and on that order, never on
// the machine or its thread count.
#include "workload/inputs.h"

#include <cstring>

#include "fatal.h"

const char* const words[kWordCount] = {
    "the",    "quick",       "brown",     "fox",         "jumps",    "over",
    "lazy",   "dog",         "benchmark", "processor",   "assembly", "vector",
    "memory", "cache",       "pipeline",  "instruction", "compress", "data",
    "system", "performance", "register",  "kernel",
};

uint64_t rng_state = kSeed;

uint8_t* g_corpus = nullptr;
uint8_t* g_cipher_src = nullptr;
uint8_t g_key[kKeyBytes];
uint8_t* g_simd_src = nullptr;
Body* g_bodies_src = nullptr;
uint32_t* g_sort_src = nullptr;

namespace {

constexpr uint8_t kSpace = 0x20;
constexpr uint8_t kNewline = 0x0a;
// A separator draw whose low three bits are all zero gives a newline: one
// line break per eight words on average.
constexpr uint64_t kNewlineMask = 7;

constexpr uint64_t kLowByte = 0xff;
constexpr uint64_t kLow32Bits = 0xffffffff;

// Body positions lie on a 0.001 grid over [-1, 0.999]: 2000 steps from -1.
constexpr uint64_t kPositionSteps = 2000;
constexpr double kGridUnit = 1000.0;
constexpr double kPositionOrigin = 1.0;
// Masses lie on the same grid over [0.1, 0.999]: 900 steps from 0.1.
constexpr uint64_t kMassSteps = 900;
constexpr double kMassFloor = 0.1;

// Words each followed by one separator. A word that no longer fits with its
// separator ends the text: the rest becomes spaces, and its draw stays
// consumed without a separator draw.
void fill_corpus(uint8_t* corpus, std::size_t length) {
  std::size_t p = 0;
  while (p < length) {
    const char* word = words[rng_next() % kWordCount];
    const std::size_t word_length = std::strlen(word);
    if (p + word_length + 1 > length) {
      std::memset(corpus + p, kSpace, length - p);
      return;
    }
    std::memcpy(corpus + p, word, word_length);
    corpus[p + word_length] = (rng_next() & kNewlineMask) == 0 ? kNewline : kSpace;
    p += word_length + 1;
  }
}

void fill_low_bytes(uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(rng_next() & kLowByte);
}

void fill_sort_keys(uint32_t* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) keys[i] = static_cast<uint32_t>(rng_next() & kLow32Bits);
}

double grid_position(uint64_t draw) {
  return static_cast<double>(draw % kPositionSteps) / kGridUnit - kPositionOrigin;
}

double grid_mass(uint64_t draw) {
  return static_cast<double>(draw % kMassSteps) / kGridUnit + kMassFloor;
}

// Four draws per body in field order; the bodies start at rest.
void fill_bodies(Body* bodies, std::size_t count) {
  for (std::size_t b = 0; b < count; ++b) {
    Body& body = bodies[b];
    body.x = grid_position(rng_next());
    body.y = grid_position(rng_next());
    body.z = grid_position(rng_next());
    body.mass = grid_mass(rng_next());
    body.vx = 0.0;
    body.vy = 0.0;
    body.vz = 0.0;
    body.pad = 0.0;
  }
}

}  // namespace

uint64_t rng_next() { return splitmix64_next(rng_state); }

void generate_inputs() {
  rng_state = kSeed;
  // Every request is made before the first draw, so a run that runs out of
  // memory stops before any of the stream is used.
  g_corpus = alloc_aligned_as<uint8_t>(kCorpusBytes);
  g_cipher_src = alloc_aligned_as<uint8_t>(kCipherBytes);
  g_simd_src = alloc_aligned_as<uint8_t>(kSimdStateBytes);
  g_bodies_src = alloc_aligned_as<Body>(kBodiesBytes);
  g_sort_src = alloc_aligned_as<uint32_t>(kSortBytes);

  fill_corpus(g_corpus, kCorpusBytes);
  fill_low_bytes(g_cipher_src, kCipherBytes);
  fill_low_bytes(g_key, kKeyBytes);
  fill_low_bytes(g_simd_src, kSimdStateBytes);
  fill_sort_keys(g_sort_src, kSortKeyCount);
  fill_bodies(g_bodies_src, kBodyCount);
}

void release_inputs() {
  free_aligned(g_corpus);
  free_aligned(g_cipher_src);
  free_aligned(g_simd_src);
  free_aligned(g_bodies_src);
  free_aligned(g_sort_src);
  g_corpus = nullptr;
  g_cipher_src = nullptr;
  g_simd_src = nullptr;
  g_bodies_src = nullptr;
  g_sort_src = nullptr;
}
