// ChaCha20 (RFC 8439, 20 rounds, all-zero nonce) encrypting a buffer in
// place, one 64-byte block at a time, in SSE2: the 16-word state is held as
// four rows of four 32-bit lanes, so each quarter-round step works on all
// four columns at once, and rows 1 to 3 are turned by one, two and three
// lanes to bring the diagonals into columns for the diagonal round.
// One pass covers the 1 MiB buffer: 16384 blocks; the block number runs on
// from pass to pass, so every pass XORs fresh keystream into the buffer.
// The checksum folds keystream words 0..3 and 12..15 of every block into
// four lanes by XOR and returns the sum of the lanes: it depends on the key,
// the length and the pass count, never on the buffer's contents.

#include "kernels/chacha20.h"

#include <emmintrin.h>

// "expand 32-byte k" as four little-endian words.
constexpr int kSigma0 = 0x61707865;
constexpr int kSigma1 = 0x3320646e;
constexpr int kSigma2 = 0x79622d32;
constexpr int kSigma3 = 0x6b206574;

constexpr uint64_t kBlockBytes = 64;
constexpr uint64_t kRowBytes = 16;
// 20 rounds: ten times a column round followed by a diagonal round.
constexpr int kDoubleRounds = 10;

// A left rotation of each 32-bit lane: a left shift, a right shift and an OR.
// The empty asm hides the pattern from the compiler, which is otherwise free
// to recognise a rotation and trade the one by 16 for word shuffles
// (pshuflw/pshufhw).
template <int kBits>
static inline __m128i rotl32x4(__m128i v) {
  __m128i left = _mm_slli_epi32(v, kBits);
  __asm__("" : "+x"(left));
  return _mm_or_si128(left, _mm_srli_epi32(v, 32 - kBits));
}

// The quarter-round on all four columns (or diagonals) at once.
static inline void quarter_round_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b);
  d = rotl32x4<16>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotl32x4<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b);
  d = rotl32x4<8>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotl32x4<7>(_mm_xor_si128(b, c));
}

// Rows 1, 2, 3 turned by one, two, three lanes toward lane 0, so that the
// diagonals (0 5 10 15), (1 6 11 12), ... line up as columns.
static inline void diagonalize(__m128i& b, __m128i& c, __m128i& d) {
  b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));  // 1 2 3 0
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));  // 2 3 0 1
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));  // 3 0 1 2
}

static inline void undiagonalize(__m128i& b, __m128i& c, __m128i& d) {
  b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));  // 3 0 1 2
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));  // 2 3 0 1
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));  // 1 2 3 0
}

static inline __m128i load_row(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

static inline void xor_into_row(uint8_t* p, __m128i keystream) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(load_row(p), keystream));
}

static inline uint32_t sum_lanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));  // 2 3 0 1
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));  // 1 0 3 2
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

uint64_t sv_chacha20(uint8_t* buf, uint64_t length, const uint8_t* key, uint64_t passes) {
  const uint64_t whole = length - length % kBlockBytes;
  if (whole == 0 || passes == 0) return 0;

  const __m128i row0 = _mm_setr_epi32(kSigma0, kSigma1, kSigma2, kSigma3);
  const __m128i row1 = load_row(key);
  const __m128i row2 = load_row(key + kRowBytes);
  uint32_t block_number = 0;  // word 12: the low 32 bits of the running count
  __m128i checksum = _mm_setzero_si128();

  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (uint64_t offset = 0; offset < whole; offset += kBlockBytes) {
      const __m128i row3 = _mm_cvtsi32_si128(static_cast<int>(block_number));  // nonce 0
      __m128i a = row0, b = row1, c = row2, d = row3;
      for (int i = 0; i < kDoubleRounds; ++i) {
        quarter_round_rows(a, b, c, d);
        diagonalize(b, c, d);
        quarter_round_rows(a, b, c, d);
        undiagonalize(b, c, d);
      }
      a = _mm_add_epi32(a, row0);
      b = _mm_add_epi32(b, row1);
      c = _mm_add_epi32(c, row2);
      d = _mm_add_epi32(d, row3);

      uint8_t* block = buf + offset;
      xor_into_row(block, a);
      xor_into_row(block + kRowBytes, b);
      xor_into_row(block + 2 * kRowBytes, c);
      xor_into_row(block + 3 * kRowBytes, d);
      checksum = _mm_xor_si128(checksum, _mm_xor_si128(a, d));
      ++block_number;
    }
  }
  return sum_lanes(checksum);
}
