// sv_int_math and sv_fp_math: catches a changed, reordered or skipped step, a wrong width or signedness, and a checksum that misses part of the state.
#include "kernels/mixing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

struct StepsCase {
  uint64_t steps;
  uint64_t expected;
};

constexpr StepsCase kIntVectors[] = {
    {0, 0},
    {1, 0x21587e1ab174f7c4},
    {2, 0x863a3a041014f51d},
    {3, 0x7cf09653d3d5f747},
    {4, 0x6058b00e32969e30},
    {100000, 0x33e4f82706eca4ad},
};

TEST(IntMath, KnownChecksums) {
  for (const StepsCase& c : kIntVectors)
    EXPECT_EQ(sv_int_math(c.steps), c.expected) << c.steps << " steps";
}

// A second, separately written model of the integer step, built from 32-bit
// limbs and C++'s own division rules rather than 128-bit types, with the two
// signed operations switchable. It pins the signed high product and the
// truncating division on crafted operands, and shows that the kernel's
// results tell each of them apart from its unsigned or flooring variant.
enum class HighProduct { kSigned, kUnsigned };
enum class Quotient { kTruncated, kFloored };

struct Model {
  HighProduct high = HighProduct::kSigned;
  Quotient quotient = Quotient::kTruncated;
};

uint64_t unsigned_high(uint64_t x, uint64_t y) {
  const uint64_t x_lo = x & 0xffffffff, x_hi = x >> 32;
  const uint64_t y_lo = y & 0xffffffff, y_hi = y >> 32;
  const uint64_t lo_lo = x_lo * y_lo;
  const uint64_t hi_lo = x_hi * y_lo;
  const uint64_t lo_hi = x_lo * y_hi;
  const uint64_t hi_hi = x_hi * y_hi;
  const uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xffffffff) + (lo_hi & 0xffffffff);
  return hi_hi + (hi_lo >> 32) + (lo_hi >> 32) + (middle >> 32);
}

// Two's complement: a negative factor subtracts the other factor from the
// unsigned high half.
uint64_t signed_high(uint64_t x, uint64_t y) {
  uint64_t high = unsigned_high(x, y);
  if (x >> 63) high -= y;
  if (y >> 63) high -= x;
  return high;
}

uint64_t signed_quotient(uint64_t dividend, uint64_t divisor, Quotient rule) {
  const int64_t n = static_cast<int64_t>(dividend);
  const int64_t d = static_cast<int64_t>(divisor);
  int64_t q = n / d;  // C++ truncates toward zero
  if (rule == Quotient::kFloored && n % d != 0 && n < 0) q -= 1;
  return static_cast<uint64_t>(q);
}

uint64_t model_int_math(uint64_t steps, Model model) {
  if (steps == 0) return 0;
  const uint64_t m = 0xdeadbeef;
  const uint64_t divisor = m | 1;
  uint64_t a = 0x9e3779b97f4a7c15, b = 0xbf58476d1ce4e5b9;
  uint64_t c = 0x94d049bb133111eb, d = 0x2545f4914f6cdd1d;
  for (uint64_t i = 0; i < steps; ++i) {
    a = a * m + b;
    b = b * m + c;
    c = c * m + d;
    d = d * m + a;
    a ^= c >> 29;
    b ^= d << 17;
    c ^= (a >> 31) | (a << 33);
    const uint64_t smeared = (b >> 63) ? ~(~b >> 7) : (b >> 7);
    d &= ~smeared;
    a += unsigned_high(a, c);
    b += model.high == HighProduct::kSigned ? signed_high(b, d) : unsigned_high(b, d);
    uint64_t c_reversed = 0, d_reversed = 0;
    for (int byte = 0; byte < 8; ++byte) {
      c_reversed = (c_reversed << 8) | ((c >> (8 * byte)) & 0xff);
      d_reversed = (d_reversed << 8) | ((d >> (8 * byte)) & 0xff);
    }
    a ^= c_reversed;
    b ^= d_reversed;
    c -= (a / divisor) * divisor;
    d += signed_quotient(b, divisor, model.quotient);
    b = (b >> 11) | (b << 53);
    a = (a << 23) | (b >> 41);
  }
  return a ^ b ^ c ^ d;
}

TEST(IntMathModel, SignedHighProductOfMinusOneAndTwoIsAllOnes) {
  const uint64_t minus_one = ~uint64_t{0};
  EXPECT_EQ(signed_high(minus_one, 2), ~uint64_t{0});
  EXPECT_EQ(unsigned_high(minus_one, 2), 1u);
  EXPECT_EQ(unsigned_high(0xfedcba9876543210, 0x0123456789abcdef), 0x0121fa00ad77d742u);
  EXPECT_EQ(signed_high(uint64_t{1} << 63, uint64_t{1} << 63), uint64_t{1} << 62);
}

TEST(IntMathModel, NegativeDividendBelowDivisorGivesQuotientZero) {
  const uint64_t divisor = 0xdeadbeef;
  const uint64_t minus_five = static_cast<uint64_t>(int64_t{-5});
  const uint64_t minus_just_below = static_cast<uint64_t>(-static_cast<int64_t>(divisor - 1));
  EXPECT_EQ(signed_quotient(minus_five, divisor, Quotient::kTruncated), 0u);
  EXPECT_EQ(signed_quotient(minus_just_below, divisor, Quotient::kTruncated), 0u);
  EXPECT_EQ(signed_quotient(minus_five, divisor, Quotient::kFloored), ~uint64_t{0});
  const uint64_t minus_two_and_a_bit =
      static_cast<uint64_t>(-static_cast<int64_t>(2 * divisor + 7));
  EXPECT_EQ(signed_quotient(minus_two_and_a_bit, divisor, Quotient::kTruncated),
            static_cast<uint64_t>(int64_t{-2}));
}

TEST(IntMathModel, ModelReproducesKnownChecksums) {
  for (const StepsCase& c : kIntVectors)
    EXPECT_EQ(model_int_math(c.steps, Model{}), c.expected) << c.steps << " steps";
}

TEST(IntMath, AgreesWithModelStepByStep) {
  for (uint64_t steps = 0; steps <= 64; ++steps)
    EXPECT_EQ(sv_int_math(steps), model_int_math(steps, Model{})) << steps << " steps";
  for (uint64_t steps : {1000u, 4097u, 65536u})
    EXPECT_EQ(sv_int_math(steps), model_int_math(steps, Model{})) << steps << " steps";
}

TEST(IntMath, ResultsRejectUnsignedHighProductAndFlooredQuotient) {
  const Model unsigned_product{HighProduct::kUnsigned, Quotient::kTruncated};
  const Model floored_quotient{HighProduct::kSigned, Quotient::kFloored};
  for (const StepsCase& c : kIntVectors) {
    if (c.steps == 0) continue;
    EXPECT_NE(sv_int_math(c.steps), model_int_math(c.steps, unsigned_product)) << c.steps;
    // The first step divides a positive b; the second meets a negative one.
    if (c.steps >= 2) {
      EXPECT_NE(sv_int_math(c.steps), model_int_math(c.steps, floored_quotient)) << c.steps;
    }
  }
}

constexpr StepsCase kFpVectors[] = {
    {0, 0},
    {1, 0x4022c18554b350a4},
    {2, 0x40266a344587380e},
    {3, 0x40269021f164683e},
    {4, 0x40269021f164683e},
    {5, 0x40269021f164683e},
    {1000, 0x40269021f164683e},
    {100000, 0x40269021f164683e},
    {100001, 0x40269021f164683e},
};

TEST(FpMath, KnownChecksums) {
  for (const StepsCase& c : kFpVectors)
    EXPECT_EQ(sv_fp_math(c.steps), c.expected) << c.steps << " steps";
}

TEST(FpMath, FirstStepsAsDoubles) {
  EXPECT_DOUBLE_EQ(std::bit_cast<double>(sv_fp_math(1)), 9.37797035874275);
  EXPECT_DOUBLE_EQ(std::bit_cast<double>(sv_fp_math(2)), 11.207430050617429);
}

// From the third step on every value is capped at 2.0 after growing, so the
// step ends at a = b = 2 + 1/(3 + sqrt 2) and c = d = 2 + sqrt 2.
TEST(FpMath, SettledStateMatchesClosedForm) {
  const double c = 2.0 + std::sqrt(2.0);
  const double a = 2.0 + 1.0 / (c + 1.0);
  const uint64_t settled = std::bit_cast<uint64_t>((a + a) + (c + c));
  EXPECT_EQ(settled, 0x40269021f164683eu);
  for (uint64_t steps : {3u, 6u, 77u, 4096u}) EXPECT_EQ(sv_fp_math(steps), settled) << steps;
}

}  // namespace
