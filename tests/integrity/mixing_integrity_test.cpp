// Machine code of sv_int_math and sv_fp_math: catches narrowed or reciprocal divisions, lost multiplications, FMA, packed arithmetic and memory traffic in the loops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/disasm.h"
#include "support/disasm_predicates.h"

namespace {

const std::string kReg64 = kGeneralRegister64;
const std::string kOnlyReg64 = "^" + kReg64 + "$";
const std::string kTwoReg64 = "^" + kReg64 + "," + kReg64 + "$";

struct Expected {
  const char* mnemonic;
  std::string operands;  // regular expression; empty for any
  int count;
  const char* what;
};

void expect_counts(const std::vector<Instruction>& code, const std::vector<Expected>& table) {
  for (const Expected& e : table)
    EXPECT_EQ(count_instructions(code, e.mnemonic, e.operands), e.count)
        << e.what << " (" << e.mnemonic << ")\n" << listing(code);
}

TEST(IntMathCode, LoopDoesEveryOperationOncePerStepInRegisters) {
  const std::vector<Instruction> function = function_instructions("sv_int_math(");
  const Loop loop = largest_loop(function);
  expect_counts(loop.body, {
      {"div", kOnlyReg64, 1, "one unsigned 64-bit division"},
      {"idiv", kOnlyReg64, 1, "one signed 64-bit division"},
      {"mul", kOnlyReg64, 1, "one unsigned 128-bit product"},
      {"imul", kOnlyReg64, 1, "one signed 128-bit product"},
      {"imul", kTwoReg64, 5, "five low-half products by run-time values"},
      {"bswap", kOnlyReg64, 2, "two byte swaps"},
      {"or", "^" + kReg64 + ",0x1$", 1, "the divisor formed every step"},
  });
  expect_no_memory_access(loop);
}

// A compiler may guard a 64-bit division with a test and a 32-bit `div` for
// small operands; then the work would depend on the values. The whole
// function must hold exactly the two 64-bit divisions and nothing narrower.
TEST(IntMathCode, NoNarrowedOrExtraDivision) {
  const std::vector<Instruction> function = function_instructions("sv_int_math(");
  expect_counts(function, {
      {"div", "", 1, "every unsigned division"},
      {"idiv", "", 1, "every signed division"},
      {"div", kOnlyReg64, 1, "the unsigned division at 64 bits"},
      {"idiv", kOnlyReg64, 1, "the signed division at 64 bits"},
  });
  for (const Instruction& instruction : function) EXPECT_FALSE(is_call(instruction));
}

TEST(FpMathCode, LoopDoesEveryOperationOncePerStepInRegisters) {
  const std::vector<Instruction> function = function_instructions("sv_fp_math(");
  const Loop loop = largest_loop(function);
  expect_counts(loop.body, {
      {"mulsd", "", 4, "four multiplications"},
      {"addsd", "", 10, "ten additions"},
      {"minsd", "", 4, "four minimums"},
      {"sqrtsd", "", 2, "two square roots"},
      {"divsd", "", 2, "two divisions"},
      {"maxsd", "", 1, "one maximum"},
      {"andpd", "", 2, "two sign-bit clears"},
      {"xorpd", "^xmm[0-9]+,xmm[0-9]+$", 1, "one sign-bit flip"},
  });
  expect_no_memory_access(loop);
}

// No fused multiply-add and no packed arithmetic: each operation is one
// rounded scalar operation.
TEST(FpMathCode, NoFusedOrPackedArithmetic) {
  const std::vector<Instruction> function = function_instructions("sv_fp_math(");
  const char* const packed[] = {"mulpd", "addpd", "subpd", "divpd", "sqrtpd", "minpd", "maxpd"};
  for (const Instruction& instruction : function) {
    const std::string& m = instruction.mnemonic;
    EXPECT_EQ(m.find("fmadd"), std::string::npos) << m;
    EXPECT_EQ(m.find("fmsub"), std::string::npos) << m;
    EXPECT_EQ(m.find("fnmadd"), std::string::npos) << m;
    EXPECT_EQ(m.find("fnmsub"), std::string::npos) << m;
    EXPECT_NE(m.front(), 'v') << "VEX/EVEX instruction " << m << " in a baseline build";
    for (const char* p : packed) EXPECT_NE(m, p);
    EXPECT_FALSE(is_call(instruction)) << instruction.operands;
  }
}

}  // namespace
