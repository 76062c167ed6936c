// sv_simd: catches a wrong lane width, saturation or sign, a missing or
// reordered step, a wrong shuffle order and a wrong checksum fold.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/simd.h"
#include "support/patterns.h"

namespace {

// Runs sv_simd beside twin_simd, a plain scalar model that does the same steps on Lanes values,
// and expects equal checksums over many states and step counts. The small lane helpers each model
// one packed operation, and twin_simd chains them in the fixed order the checksum depends on.
// State builders such as filled and from_words16 make the 128-byte input, eight vectors of 16
// bytes, and run_kernel hands it to the kernel. Literal checksums and hand-worked states check the
// kernel without going through the twin, so a mistake shared by both would still show.
constexpr std::size_t kStateBytes = 128;

// A 128-bit vector as sixteen bytes with little-endian lane views.
struct Lanes {
  uint8_t byte[16];

  uint16_t u16(int k) const { return static_cast<uint16_t>(byte[2 * k] | byte[2 * k + 1] << 8); }
  int16_t s16(int k) const { return static_cast<int16_t>(u16(k)); }
  // Keeps only the low 16 bits of v, which is what makes the wrapping helpers wrap: 0xffff + 1
  // arrives as 0x10000 and is stored as 0.
  void set16(int k, uint32_t v) {
    byte[2 * k] = static_cast<uint8_t>(v);
    byte[2 * k + 1] = static_cast<uint8_t>(v >> 8);
  }
  // memcpy avoids an unaligned or aliased read, and it gives the same lane value as u16 only on a
  // little-endian host.
  uint32_t u32(int k) const {
    uint32_t v;
    std::memcpy(&v, byte + 4 * k, 4);
    return v;
  }
  void set32(int k, uint32_t v) { std::memcpy(byte + 4 * k, &v, 4); }
};

// Callers pass int sums or differences of two 16-bit values, so nothing has overflowed before the
// clamp: 0 - (-32768) = 32768 comes out as 32767.
int32_t clamp_s16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// One scalar helper per kind of lane operation, applied lane by lane.
template <typename Op>
Lanes each16(const Lanes& a, const Lanes& b, Op op) {
  Lanes r;
  for (int k = 0; k < 8; ++k) r.set16(k, static_cast<uint32_t>(op(a, b, k)));
  return r;
}

Lanes mullo(const Lanes& a, const Lanes& b) {
  return each16(a, b, [](const Lanes& x, const Lanes& y, int k) {
    // Widened to uint32_t first, because two uint16_t operands would promote to int and 0xffff *
    // 0xffff overflows it.
    return uint32_t{x.u16(k)} * uint32_t{y.u16(k)};
  });
}
Lanes add16(const Lanes& a, const Lanes& b) {
  return each16(a, b, [](const Lanes& x, const Lanes& y, int k) { return x.u16(k) + y.u16(k); });
}
Lanes adds_s16(const Lanes& a, const Lanes& b) {
  return each16(a, b,
                [](const Lanes& x, const Lanes& y, int k) { return clamp_s16(x.s16(k) + y.s16(k)); });
}
Lanes adds_u16(const Lanes& a, const Lanes& b) {
  return each16(a, b, [](const Lanes& x, const Lanes& y, int k) {
    const int v = x.u16(k) + y.u16(k);
    return v > 65535 ? 65535 : v;
  });
}
Lanes subs_s16(const Lanes& a, const Lanes& b) {
  return each16(a, b,
                [](const Lanes& x, const Lanes& y, int k) { return clamp_s16(x.s16(k) - y.s16(k)); });
}
Lanes subs_u16(const Lanes& a, const Lanes& b) {
  return each16(a, b, [](const Lanes& x, const Lanes& y, int k) {
    const int v = x.u16(k) - y.u16(k);
    return v < 0 ? 0 : v;
  });
}
Lanes mulhi_s16(const Lanes& a, const Lanes& b) {
  return each16(a, b, [](const Lanes& x, const Lanes& y, int k) {
    // The product of two signed lanes fits in int. It turns unsigned before the shift so the high
    // half moves down as plain bits: -1 * 1 is 0xffffffff and gives 0xffff.
    return static_cast<uint32_t>(x.s16(k) * y.s16(k)) >> 16;
  });
}
Lanes max_s16(const Lanes& a, const Lanes& b) {
  return each16(a, b, [](const Lanes& x, const Lanes& y, int k) {
    return x.s16(k) > y.s16(k) ? x.s16(k) : y.s16(k);
  });
}
Lanes min_s16(const Lanes& a, const Lanes& b) {
  return each16(a, b, [](const Lanes& x, const Lanes& y, int k) {
    return x.s16(k) < y.s16(k) ? x.s16(k) : y.s16(k);
  });
}

Lanes madd(const Lanes& a, const Lanes& b) {
  Lanes r;
  for (int k = 0; k < 4; ++k) {
    // The sum needs 64 bits: two products of -32768 * -32768 make 2^31, one more than int32_t
    // holds. Cutting to 32 bits afterwards wraps it to 0x80000000 instead of saturating.
    const int64_t sum = int64_t{a.s16(2 * k)} * b.s16(2 * k) +
                        int64_t{a.s16(2 * k + 1)} * b.s16(2 * k + 1);
    r.set32(k, static_cast<uint32_t>(sum));
  }
  return r;
}
Lanes add32(const Lanes& a, const Lanes& b) {
  Lanes r;
  for (int k = 0; k < 4; ++k) r.set32(k, a.u32(k) + b.u32(k));
  return r;
}
Lanes rotl3(const Lanes& a) {
  Lanes r;
  // Bits leaving the top come back at the bottom of the same 32-bit lane, crossing the 16-bit
  // boundary inside it: 0xc000c000 becomes 0x00060006.
  for (int k = 0; k < 4; ++k) r.set32(k, a.u32(k) << 3 | a.u32(k) >> 29);
  return r;
}
Lanes reverse32(const Lanes& a) {
  Lanes r;
  for (int k = 0; k < 4; ++k) r.set32(k, a.u32(3 - k));
  return r;
}
Lanes bitwise_xor(const Lanes& a, const Lanes& b) {
  Lanes r;
  for (int i = 0; i < 16; ++i) r.byte[i] = a.byte[i] ^ b.byte[i];
  return r;
}
Lanes bitwise_and(const Lanes& a, const Lanes& b) {
  Lanes r;
  for (int i = 0; i < 16; ++i) r.byte[i] = a.byte[i] & b.byte[i];
  return r;
}
Lanes avg_u8(const Lanes& a, const Lanes& b) {
  Lanes r;
  // The + 1 rounds halves up, so 1 and 2 average to 2. The sum is formed in int, so 255 + 255 + 1
  // does not wrap.
  for (int i = 0; i < 16; ++i) r.byte[i] = static_cast<uint8_t>((a.byte[i] + b.byte[i] + 1) >> 1);
  return r;
}
Lanes sad_u8(const Lanes& a, const Lanes& b) {
  // Zeroed because only 16-bit lanes 0 and 4 are written below; the other lanes have to read as
  // zero. A sum is at most 8 * 255 = 2040 and fits its lane.
  Lanes r{};
  for (int half = 0; half < 2; ++half) {
    int sum = 0;
    for (int i = 8 * half; i < 8 * half + 8; ++i) sum += std::abs(a.byte[i] - b.byte[i]);
    r.set16(4 * half, static_cast<uint32_t>(sum));
  }
  return r;
}

// The approximations are the processor's own; the single-lane forms give
// the packed forms' bits lane by lane.
float approx_reciprocal(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
float approx_rsqrt(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

// Models the packed truncating conversion, which yields 0x80000000 for NaN and for values outside
// int32_t. The range test must come before the cast, since casting such a float is undefined in
// C++. -2^31 itself is in range and converts to the same bits.
uint32_t truncate_or_indefinite(float x) {
  if (std::isnan(x) || x >= 2147483648.0f || x < -2147483648.0f) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(x));
}

// Scalar model of the kernel. Each assignment reads the vectors as the earlier lines left them, so
// swapping two lines can change the checksum. With zero steps it returns before touching state.
uint32_t twin_simd(uint64_t steps, const uint8_t* state) {
  if (steps == 0) return 0;
  Lanes v[8];
  for (int k = 0; k < 8; ++k) std::memcpy(v[k].byte, state + 16 * k, 16);
  float u[4], w[4], s[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    // The float lanes start from the signed integer values of V0 and V1, not from their bit
    // patterns, and are taken before the first step changes those vectors.
    u[k] = static_cast<float>(static_cast<int32_t>(v[0].u32(k)));
    w[k] = static_cast<float>(static_cast<int32_t>(v[1].u32(k)));
  }
  for (uint64_t step = 0; step < steps; ++step) {
    v[0] = add16(mullo(v[0], v[1]), v[2]);
    v[1] = add16(mullo(v[1], v[2]), v[3]);
    v[2] = add16(mullo(v[2], v[3]), v[0]);
    v[4] = adds_s16(v[4], v[0]);
    v[5] = adds_u16(v[5], v[1]);
    v[6] = subs_s16(v[6], v[2]);
    v[7] = subs_u16(v[7], v[3]);
    // V3 changes only after V7 has subtracted its old value, and the AND below uses V4 before the
    // byte sums are added to it.
    v[3] = add32(v[3], madd(v[0], v[1]));
    v[2] = rotl3(bitwise_xor(v[2], mulhi_s16(v[0], v[1])));
    v[3] = bitwise_and(v[3], v[4]);
    v[5] = max_s16(v[5], v[0]);
    v[6] = min_s16(v[6], v[1]);
    v[7] = avg_u8(v[7], v[4]);
    v[4] = add16(v[4], sad_u8(v[0], v[5]));
    // Reversed only after the sums above have used V0 in its original order; the next line then
    // mixes the reversed lanes into V1.
    v[0] = reverse32(v[0]);
    v[1] = bitwise_xor(v[1], v[0]);
    for (int k = 0; k < 4; ++k) {
      const float product = u[k] * w[k];
      s[k] = s[k] + product;
      const float reciprocal = approx_reciprocal(u[k]);
      // Taken from S after the product is added but before the reciprocal is. U also keeps its old
      // value until the last line, so both approximations see the inputs of this step.
      const float rsqrt = approx_rsqrt(s[k]);
      s[k] = s[k] + reciprocal;
      u[k] = u[k] * rsqrt;
    }
  }
  uint32_t sum = 0;
  for (int k = 0; k < 4; ++k) {
    uint32_t lane = truncate_or_indefinite(s[k]);
    for (const Lanes& vec : v) lane ^= vec.u32(k);
    // Wraps modulo 2^32. Four lanes of 0x80000000 therefore add up to 0, which is why the zero
    // state gives 0 at any step count, whether S is infinite or NaN.
    sum += lane;
  }
  return sum;
}

using State = std::vector<uint8_t>;

// Takes a plain function pointer, so only lambdas without captures can be passed.
State filled(uint8_t (*byte_at)(std::size_t)) {
  State state(kStateBytes);
  for (std::size_t i = 0; i < kStateBytes; ++i) state[i] = byte_at(i);
  return state;
}

// The cycle must not be empty, as its size is the divisor. A length that is not a multiple of
// eight shifts the words from one vector to the next: with nine words, lane 0 holds word 0 in V0
// and word 8 in V1, so different boundary values meet.
State from_words16(std::initializer_list<uint16_t> cycle) {
  State state(kStateBytes);
  const std::vector<uint16_t> words(cycle);
  for (std::size_t k = 0; k < kStateBytes / 2; ++k) {
    state[2 * k] = static_cast<uint8_t>(words[k % words.size()]);
    state[2 * k + 1] = static_cast<uint8_t>(words[k % words.size()] >> 8);
  }
  return state;
}

State from_words32(std::initializer_list<uint32_t> cycle) {
  State state(kStateBytes);
  const std::vector<uint32_t> words(cycle);
  for (std::size_t k = 0; k < kStateBytes / 4; ++k) {
    const uint32_t word = words[k % words.size()];
    std::memcpy(&state[4 * k], &word, 4);
  }
  return state;
}

State random_state(uint64_t seed) {
  TestStream stream{seed};
  State state(kStateBytes);
  for (uint8_t& b : state) b = static_cast<uint8_t>(next_draw(stream));
  return state;
}

uint64_t run_kernel(uint64_t steps, const State& state) { return sv_simd(steps, state.data()); }

TEST(Simd, NoStepsReadsNothing) { EXPECT_EQ(0u, sv_simd(0, nullptr)); }

struct ExampleCase {
  const char* name;
  State state;
  uint64_t steps;
  uint64_t result;
};

TEST(Simd, ExamplesGiveKnownChecksums) {
  const State ramp = filled([](std::size_t i) { return static_cast<uint8_t>(i); });
  const State ones = State(kStateBytes, 0xff);
  const State zero = State(kStateBytes, 0);
  const ExampleCase cases[] = {
      {"zero state", zero, 1, 0},          {"zero state", zero, 2, 0},
      {"zero state", zero, 3, 0},          {"zero state", zero, 1000, 0},
      {"byte i", ramp, 1, 0xd790dc69},     {"byte i", ramp, 2, 0x811b0fca},
      {"byte i", ramp, 3, 0x392ee977},     {"all 0xff", ones, 1, 0xfdd9fdd8},
      {"all 0xff", ones, 2, 0xffcbffc8},   {"all 0xff", ones, 3, 0xf61dfbac},
  };
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.steps << " steps");
    EXPECT_EQ(c.result, run_kernel(c.steps, c.state));
  }
}

// Hand-worked single steps on sparse states. V0 = V1 = 0 makes U and W zero,
// so S ends infinite and the float side adds 4 x 2^31 = 0 to the sum.
TEST(Simd, SaturationAndOverflowCorners) {
  // V3 = 0x0100, V7 = 0x0001 in every 16-bit lane, all else zero: V7 - V3
  // clamps to 0, and only the byte sums of V5 = 0x0100 lanes remain (4 per
  // half). A wrapping subtract would leave 0x8001 lanes in V7.
  State clamp(kStateBytes, 0);
  for (size_t k = 0; k < 8; ++k) {
    clamp[16 * 3 + 2 * k + 1] = 0x01;
    clamp[16 * 7 + 2 * k] = 0x01;
  }
  EXPECT_EQ(8u, run_kernel(1, clamp));

  // V2 = V3 = 0x8000 in every lane, all else zero: V0 and V1 reach the
  // multiply-add as -32768 in every lane, two such products sum to 2^31,
  // and 0x80000000 added to V3 (0x80008000) leaves 0x00008000; lanes of X
  // end as 0x4006c006. A saturating sum would give 0x00190018.
  State overflow(kStateBytes, 0);
  // The first lane sum is 4 * 0x4006c006 = 0x1001b0018, and dropping the carry leaves the expected
  // value.
  for (size_t k = 0; k < 8; ++k) {
    overflow[16 * 2 + 2 * k + 1] = 0x80;
    overflow[16 * 3 + 2 * k + 1] = 0x80;
  }
  EXPECT_EQ(0x001b0018u, run_kernel(1, overflow));
}

TEST(Simd, HighHalfOfResultIsZero) {
  const State ones = State(kStateBytes, 0xff);
  for (uint64_t steps : {1u, 2u, 3u, 50u}) EXPECT_EQ(0u, run_kernel(steps, ones) >> 32);
}

struct TwinInput {
  const char* name;
  State state;
};

std::vector<TwinInput> twin_inputs() {
  return {
      {"byte i", filled([](std::size_t i) { return static_cast<uint8_t>(i); })},
      {"period 251", filled([](std::size_t i) { return static_cast<uint8_t>((i * 97 + 200) % 251); })},
      {"all 0xff", State(kStateBytes, 0xff)},
      {"16-bit boundaries",
       from_words16({0x0000, 0x0001, 0x7fff, 0x8000, 0x8001, 0xffff, 0x00ff, 0xff00, 0x7ffe})},
      {"bits in both 32-bit halves",
       from_words32({0x80000001, 0x7fffffff, 0xc0000003, 0x00010001, 0x8000ffff})},
      // Small integers in V0 and V1 keep U, W and S finite for many steps.
      {"finite floats", from_words32({3, 0xfffffffb, 100, 7, 2, 1, 0xfffffffc, 9, 0x12345678})},
      {"random a", random_state(1)},
      {"random b", random_state(2)},
      {"random c", random_state(3)},
  };
}

TEST(Simd, MatchesScalarTwin) {
  const uint64_t step_counts[] = {1, 2, 3, 4, 5, 17, 64, 255, 1000};
  for (const TwinInput& input : twin_inputs()) {
    for (uint64_t steps : step_counts) {
      SCOPED_TRACE(testing::Message() << input.name << ", " << steps << " steps");
      // Exactly 128 bytes on the heap: a read past them shows under ASan.
      const State state = input.state;
      ASSERT_EQ(kStateBytes, state.size());
      // The twin's 32-bit result is widened for the comparison, so stray high bits from the kernel
      // fail here as well.
      EXPECT_EQ(twin_simd(steps, state.data()), run_kernel(steps, state));
      EXPECT_EQ(input.state, state) << "the kernel wrote its state";
    }
  }
}

TEST(Simd, IgnoresBytesPastTheFirst128) {
  State state = random_state(9);
  // Doubles the buffer so the tail is valid memory; only its contents differ between the two runs,
  // and a kernel that mixed them in would change the checksum.
  state.resize(2 * kStateBytes, 0x00);
  const uint64_t first = run_kernel(40, state);
  std::fill(state.begin() + kStateBytes, state.end(), 0xa5);
  EXPECT_EQ(first, run_kernel(40, state));
}

}  // namespace
