// sv_simd machine code: catches a step that loses, merges or replaces one of
// its packed operations, or state that leaves the registers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/disasm.h"
#include "support/disasm_predicates.h"

namespace {

// One step of the mixing loop: 25 packed integer operations (the rotate is a
// left shift, a right shift and an OR) and 6 packed float operations.
const std::map<std::string, int>& step_work() {
  static const std::map<std::string, int> work = {
      {"pmullw", 3},   {"paddw", 4},   {"paddsw", 1},  {"paddusw", 1}, {"psubsw", 1},
      {"psubusw", 1},  {"pmaddwd", 1}, {"paddd", 1},   {"pmulhw", 1},  {"pxor", 2},
      {"pslld", 1},    {"psrld", 1},   {"por", 1},     {"pand", 1},    {"pmaxsw", 1},
      {"pminsw", 1},   {"pavgb", 1},   {"psadbw", 1},  {"pshufd", 1},  {"mulps", 2},
      {"addps", 2},    {"rcpps", 1},   {"rsqrtps", 1},
  };
  return work;
}

TEST(SimdIntegrity, LoopRunsEveryOperationOfAStep) {
  const Loop loop = largest_loop(function_instructions("sv_simd("));
  const int steps = count_instructions(loop.body, "rcpps");
  ASSERT_GE(steps, 1) << listing(loop.body);
  for (const auto& [mnemonic, count] : step_work())
    EXPECT_EQ(count * steps, count_instructions(loop.body, mnemonic))
        << mnemonic << "\n" << listing(loop.body);
  for (const Instruction& instruction : loop.body)
    EXPECT_TRUE(step_work().count(instruction.mnemonic) ||
                is_register_copy(instruction, {"movdqa", "movaps", "movapd"}) ||
                is_loop_control(instruction.mnemonic) || is_padding(instruction))
        << "unexpected in the loop: " << instruction.mnemonic << ' ' << instruction.operands;
}

TEST(SimdIntegrity, LoopStaysInRegisters) {
  expect_no_memory_access(largest_loop(function_instructions("sv_simd(")));
}

}  // namespace
