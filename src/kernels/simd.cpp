// Packed SSE2 mixing: eight 128-bit integer vectors V0..V7 and three vectors
// of four floats U, W, S, loaded once from the first 128 state bytes and held
// in registers for the whole call.
// One step: 25 packed integer operations (16-bit multiplies, wrapping and
// saturating adds and subtracts, multiply-add, multiply-high, a 32-bit
// rotate, logic, min/max, byte average, sum of absolute differences, a lane
// reversal) and 6 packed single-precision operations (multiply-add into S,
// approximate reciprocal and reciprocal square root).
// Checksum: the XOR of V0..V7 and of S truncated to 32-bit integers, its four
// 32-bit lanes summed modulo 2^32.

#include "kernels/simd.h"

#include <emmintrin.h>

namespace {

constexpr int kRotateBits = 3;                          // rotate left by 3 in 32-bit lanes
constexpr int kRotateBack = 32 - kRotateBits;           // the bits that wrap around
constexpr int kReverseLanes = _MM_SHUFFLE(0, 1, 2, 3);  // 32-bit lanes 3 2 1 0
constexpr int kSwapHalves = _MM_SHUFFLE(1, 0, 3, 2);    // 32-bit lanes 2 3 0 1
constexpr int kSwapPairs = _MM_SHUFFLE(2, 3, 0, 1);     // 32-bit lanes 1 0 3 2
constexpr int kVectorBytes = 16;                        // one 128-bit vector of the state

// The state that one step hands to the next, held in registers at the end of
// every step. Without this g++ runs out of registers in its own shuffling of
// the two-operand instructions and keeps V0 and W on the stack.
static inline void hold_in_registers(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3,
                                     __m128i& v4, __m128i& v5, __m128i& v6, __m128i& v7,
                                     __m128& u, __m128& s) {
  asm("" : "+x"(v0), "+x"(v1), "+x"(v2), "+x"(v3), "+x"(v4), "+x"(v5), "+x"(v6), "+x"(v7),
      "+x"(u), "+x"(s));
}

static inline __m128i load_vector(const uint8_t* state, int index) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + index * kVectorBytes));
}

// (x << 3) | (x >> 29) in each 32-bit lane: SSE2 has no rotate instruction.
static inline __m128i rotl32x4(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, kRotateBits), _mm_srli_epi32(x, kRotateBack));
}

static inline uint32_t sum_lanes32(__m128i x) {
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, kSwapHalves));  // 2 3 0 1
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, kSwapPairs));   // 1 0 3 2
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

}  // namespace

uint64_t sv_simd(uint64_t steps, const uint8_t* state) {
  if (steps == 0) return 0;
  __m128i v0 = load_vector(state, 0), v1 = load_vector(state, 1);
  __m128i v2 = load_vector(state, 2), v3 = load_vector(state, 3);
  __m128i v4 = load_vector(state, 4), v5 = load_vector(state, 5);
  __m128i v6 = load_vector(state, 6), v7 = load_vector(state, 7);
  // The initial V0 and V1 as signed 32-bit lanes, rounded to float; W stays.
  __m128 u = _mm_cvtepi32_ps(v0);
  const __m128 w = _mm_cvtepi32_ps(v1);
  __m128 s = _mm_setzero_ps();

  for (uint64_t step = 0; step < steps; ++step) {
    // 16-bit lanes: low halves of products, wrapping sums.
    v0 = _mm_mullo_epi16(v0, v1);
    v0 = _mm_add_epi16(v0, v2);
    v1 = _mm_mullo_epi16(v1, v2);
    v1 = _mm_add_epi16(v1, v3);
    v2 = _mm_mullo_epi16(v2, v3);
    v2 = _mm_add_epi16(v2, v0);
    // Saturating 16-bit lanes: signed, unsigned (at 65535), signed, unsigned (at 0).
    v4 = _mm_adds_epi16(v4, v0);
    v5 = _mm_adds_epu16(v5, v1);
    v6 = _mm_subs_epi16(v6, v2);
    v7 = _mm_subs_epu16(v7, v3);
    // Pairs of signed 16-bit products summed into 32-bit lanes; the sum wraps.
    const __m128i t1 = _mm_madd_epi16(v0, v1);
    v3 = _mm_add_epi32(v3, t1);
    // Bits 16..31 of the signed 16-bit products.
    const __m128i t2 = _mm_mulhi_epi16(v0, v1);
    v2 = _mm_xor_si128(v2, t2);
    v2 = rotl32x4(v2);
    v3 = _mm_and_si128(v3, v4);
    v5 = _mm_max_epi16(v5, v0);
    v6 = _mm_min_epi16(v6, v1);
    v7 = _mm_avg_epu8(v7, v4);
    // Per 64-bit half: the sum of 8 byte differences lands in 16-bit lane 0 or 4.
    const __m128i t3 = _mm_sad_epu8(v0, v5);
    v4 = _mm_add_epi16(v4, t3);
    v0 = _mm_shuffle_epi32(v0, kReverseLanes);  // 3 2 1 0
    v1 = _mm_xor_si128(v1, v0);
    // Floats: product and sum each rounded; the estimates are the processor's.
    s = _mm_add_ps(s, _mm_mul_ps(u, w));
    const __m128 t4 = _mm_rcp_ps(u);
    const __m128 t5 = _mm_rsqrt_ps(s);
    s = _mm_add_ps(s, t4);
    u = _mm_mul_ps(u, t5);
    hold_in_registers(v0, v1, v2, v3, v4, v5, v6, v7, u, s);
  }

  __m128i x = _mm_xor_si128(v0, v1);
  x = _mm_xor_si128(x, v2);
  x = _mm_xor_si128(x, v3);
  x = _mm_xor_si128(x, v4);
  x = _mm_xor_si128(x, v5);
  x = _mm_xor_si128(x, v6);
  x = _mm_xor_si128(x, v7);
  // cvttps2dq gives 0x80000000 for NaN, infinities and out-of-range lanes.
  x = _mm_xor_si128(x, _mm_cvttps_epi32(s));
  return sum_lanes32(x);
}
