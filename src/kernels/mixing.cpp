// Integer and floating-point mixing kernels.
//
// Both run a fixed mixing step over four state values that start from the
// same constants on every call and never leave the registers: the loops read
// no input and touch no memory. One step of sv_int_math is five 64-bit
// low-half multiplications, one unsigned and one signed 64 x 64 -> 128-bit
// multiplication (high halves kept), shifts, rotations, two byte swaps and
// one unsigned and one signed 64-bit division. One step of sv_fp_math is four
// multiplications, ten additions, four minimums, two square roots, two
// divisions, one maximum and three sign-bit operations in double precision.
// The checksum is a ^ b ^ c ^ d of the final integer state, and the bit
// pattern of (a + b) + (c + d) of the final floating-point state.
//
// The compilers would otherwise shorten this work: constants folded into
// memory operands, divisions by a known divisor turned into multiplications
// by its reciprocal, q * D recovered from the remainder that the division
// already produced, a 64-bit division narrowed to 32 bits when the operands
// happen to fit, and -|x| followed by |x| reduced to |x|. Empty asm barriers
// make the constants run-time values held in registers, and the divisions are
// written as single instructions so that each step divides at full width.

#include "kernels/mixing.h"

#include <bit>

namespace {

// Starting state of the integer loop: four unrelated odd 64-bit patterns.
constexpr uint64_t kIntStartA = 0x9e3779b97f4a7c15;
constexpr uint64_t kIntStartB = 0xbf58476d1ce4e5b9;
constexpr uint64_t kIntStartC = 0x94d049bb133111eb;
constexpr uint64_t kIntStartD = 0x2545f4914f6cdd1d;

// Odd, so the divisor formed from it equals it, and too large for imul's
// signed 32-bit immediate, so every multiplication takes it from a register.
constexpr uint64_t kMultiplier = 0xdeadbeef;

// The divisor is the multiplier with its low bit forced on: never zero,
// whatever the multiplier holds.
constexpr uint64_t kDivisorLowBit = 1;

// Shift and rotation distances of the integer step.
constexpr int kShiftA = 29;        // c's high bits into a
constexpr int kShiftB = 17;        // d's low bits into b
constexpr int kRotateC = 31;       // a rotated into c
constexpr int kSignSmearD = 7;     // b's sign smeared before masking d
constexpr int kRotateB = 11;       // b rotated after the divisions
constexpr int kShiftNewA = 23;     // a moves up by 23 ...
constexpr int kTopOfB = 64 - kShiftNewA;  // ... and b's top 23 bits fill in

// Starting state and constants of the floating-point loop. Every value stays
// positive and finite, and from the third step on the state repeats.
constexpr double kFpStartA = 1.5;
constexpr double kFpStartB = 2.5;
constexpr double kFpStartC = 3.5;
constexpr double kFpStartD = 0.5;
constexpr double kGrowth = 1.0625;          // exact in binary: 1 + 1/16
constexpr double kIncrement = 0.0009765625;  // 2^-10, exact
constexpr double kCap = 2.0;
constexpr double kOne = 1.0;

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Makes `value` unknown to the optimizer from here on, and keeps it in a
// general register.
template <typename T>
inline void opaque_in_gpr(T& value) {
  asm volatile("" : "+r"(value));
}

// Same, for a value kept in an SSE register.
template <typename T>
inline void opaque_in_xmm(T& value) {
  asm volatile("" : "+x"(value));
}

inline uint64_t mul_high_unsigned(uint64_t x, uint64_t y) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * y) >> 64);
}

// Both operands read as two's-complement; the high half is returned as its
// bit pattern.
inline uint64_t mul_high_signed(uint64_t x, uint64_t y) {
  const __int128 product =
      static_cast<__int128>(static_cast<int64_t>(x)) * static_cast<int64_t>(y);
  return static_cast<uint64_t>(product >> 64);
}

// One 64-bit `div`: the quotient of dividend / divisor, truncated. Written
// out so that no compiler can replace it by a reciprocal multiplication, a
// 32-bit division for small operands, or the remainder it leaves in rdx.
// The high half of the dividend is 0, so the quotient always fits.
inline uint64_t divide_unsigned(uint64_t dividend, uint64_t divisor) {
  uint64_t quotient;
  uint64_t remainder;
  asm("divq %[divisor]"
      : "=a"(quotient), "=d"(remainder)
      : "a"(dividend), "d"(uint64_t{0}), [divisor] "r"(divisor)
      : "cc");
  return quotient;
}

// One 64-bit `idiv`: dividend / divisor as signed numbers, truncated toward
// zero, returned as its bit pattern. The divisor is odd and positive, never
// 0 or -1, so the quotient always fits and the instruction cannot fault.
inline uint64_t divide_signed(uint64_t dividend, uint64_t divisor) {
  uint64_t quotient;
  uint64_t remainder;
  asm("cqto\n\t"
      "idivq %[divisor]"
      : "=a"(quotient), "=&d"(remainder)
      : "a"(dividend), [divisor] "r"(divisor)
      : "cc");
  return quotient;
}

struct IntState {
  uint64_t a, b, c, d;
};

inline void int_step(IntState& s, uint64_t m) {
  const uint64_t divisor = m | kDivisorLowBit;
  s.a = s.a * m + s.b;
  s.b = s.b * m + s.c;
  s.c = s.c * m + s.d;
  s.d = s.d * m + s.a;
  s.a ^= s.c >> kShiftA;
  s.b ^= s.d << kShiftB;
  s.c ^= std::rotr(s.a, kRotateC);
  s.d &= ~static_cast<uint64_t>(static_cast<int64_t>(s.b) >> kSignSmearD);
  s.a += mul_high_unsigned(s.a, s.c);
  s.b += mul_high_signed(s.b, s.d);
  s.a ^= __builtin_bswap64(s.c);
  s.b ^= __builtin_bswap64(s.d);
  s.c -= divide_unsigned(s.a, divisor) * divisor;
  s.d += divide_signed(s.b, divisor);
  s.b = std::rotr(s.b, kRotateB);
  s.a = (s.a << kShiftNewA) | (s.b >> kTopOfB);
}

struct FpConstants {
  double growth, increment, cap, one;
  double magnitude_mask, sign_mask;  // bit patterns: all but bit 63, bit 63 alone
};

struct FpState {
  double a, b, c, d;
};

inline double grow(double v, const FpConstants& k) { return v * k.growth + k.increment; }

// Written as minsd and maxsd compute: the first operand only when strictly
// smaller (larger), so a tie gives the cap (the floor).
inline double clamp_to_cap(double v, const FpConstants& k) { return v < k.cap ? v : k.cap; }
inline double at_least_one(double v, const FpConstants& k) { return v > k.one ? v : k.one; }

// The three operations below are single instructions on the register that
// holds the value. std::sqrt would add a sign check and a library call for
// errno, and building a vector from a double makes some compilers clear its
// upper lane first, an extra move on the dependency chain.

// In place, so the only input of sqrtsd is the value itself.
inline double square_root(double x) {
  asm("sqrtsd %0, %0" : "+x"(x));
  return x;
}

inline double reciprocal_of_successor(double x, const FpConstants& k) {
  return k.one / (x + k.one);
}

inline double clear_sign(double v, const FpConstants& k) {
  asm("andpd %1, %0" : "+x"(v) : "x"(k.magnitude_mask));
  return v;
}

inline double flip_sign(double v, const FpConstants& k) {
  asm("xorpd %1, %0" : "+x"(v) : "x"(k.sign_mask));
  return v;
}

inline void fp_step(FpState& s, const FpConstants& k) {
  s.a = grow(s.a, k);
  s.b = grow(s.b, k);
  s.c = grow(s.c, k);
  s.d = grow(s.d, k);
  s.a = clamp_to_cap(s.a, k);
  s.b = clamp_to_cap(s.b, k);
  s.c = clamp_to_cap(s.c, k);
  s.d = clamp_to_cap(s.d, k);
  s.c += square_root(s.a);
  s.d += square_root(s.b);
  s.a += reciprocal_of_successor(s.c, k);
  s.b += reciprocal_of_successor(s.d, k);
  s.c = clear_sign(s.c, k);
  s.d = flip_sign(s.d, k);
  s.d = clear_sign(s.d, k);
  s.d = at_least_one(s.d, k);
}

// The constants become register values the optimizer cannot see through, so
// the loop neither re-reads them from memory nor simplifies the operations
// that use them.
FpConstants fp_constants_in_registers() {
  FpConstants k{kGrowth, kIncrement, kCap, kOne, std::bit_cast<double>(~kSignBit),
                std::bit_cast<double>(kSignBit)};
  opaque_in_xmm(k.growth);
  opaque_in_xmm(k.increment);
  opaque_in_xmm(k.cap);
  opaque_in_xmm(k.one);
  opaque_in_xmm(k.magnitude_mask);
  opaque_in_xmm(k.sign_mask);
  return k;
}

}  // namespace

uint64_t sv_int_math(uint64_t steps) {
  if (steps == 0) return 0;
  IntState s{kIntStartA, kIntStartB, kIntStartC, kIntStartD};
  uint64_t m = kMultiplier;
  for (uint64_t i = 0; i < steps; ++i) {
    // A fresh, unknown multiplier every step: the divisor is formed from it
    // at run time and the divisions stay divisions.
    opaque_in_gpr(m);
    int_step(s, m);
  }
  return s.a ^ s.b ^ s.c ^ s.d;
}

uint64_t sv_fp_math(uint64_t steps) {
  if (steps == 0) return 0;
  const FpConstants k = fp_constants_in_registers();
  FpState s{kFpStartA, kFpStartB, kFpStartC, kFpStartD};
  for (uint64_t i = 0; i < steps; ++i) fp_step(s, k);
  return std::bit_cast<uint64_t>((s.a + s.b) + (s.c + s.d));
}
