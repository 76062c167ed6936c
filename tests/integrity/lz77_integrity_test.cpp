// sv_compress machine code: catches a call in the scan loop, a lost hash step, or a table clear that vanished.
#include <gtest/gtest.h>

#include "support/disasm.h"

namespace {

const std::vector<Instruction>& compress_code() {
  static const std::vector<Instruction> code = function_instructions("sv_compress(");
  return code;
}

bool inside_a_loop(const Instruction& instruction, const std::vector<Loop>& loops) {
  for (const Loop& loop : loops)
    if (instruction.address >= loop.first && instruction.address <= loop.last) return true;
  return false;
}

TEST(CompressIntegrity, ScanLoopCallsNothing) {
  const std::vector<Loop> loops = loops_of(compress_code());
  ASSERT_FALSE(loops.empty()) << listing(compress_code());
  for (const Loop& loop : loops)
    for (const Instruction& instruction : loop.body)
      EXPECT_FALSE(is_call(instruction)) << "call in a loop:\n" << listing(loop.body);
}

TEST(CompressIntegrity, ScanLoopHashesWithOneMultiply) {
  const Loop scan = largest_loop(compress_code());
  EXPECT_EQ(count_instructions(scan.body, "imul", "0x9e3779b1"), 1) << listing(scan.body);
  EXPECT_EQ(count_instructions(scan.body, "shr", ",0x10$"), 1) << listing(scan.body);
}

// The clear of the whole table is part of every call: one memset call or
// string store ahead of the scan, never inside it.
TEST(CompressIntegrity, TableIsClearedOutsideTheScan) {
  const std::vector<Loop> loops = loops_of(compress_code());
  int clears = 0;
  for (const Instruction& instruction : compress_code())
    if ((is_call(instruction) || instruction.mnemonic.rfind("rep stos", 0) == 0) &&
        !inside_a_loop(instruction, loops))
      ++clears;
  EXPECT_EQ(clears, 1) << listing(compress_code());
}

}  // namespace
