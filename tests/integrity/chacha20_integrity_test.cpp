// sv_chacha20 machine code: catches rotations not done by shift/shift/or, missing lane turns, aligned or extra memory traffic.
#include <gtest/gtest.h>

#include <string>

#include "support/disasm.h"

namespace {

const std::vector<Instruction>& chacha_code() {
  static const std::vector<Instruction> code = function_instructions("sv_chacha20(");
  return code;
}

bool is_buffer_store(const Instruction& instruction) {
  return (instruction.mnemonic == "movdqu" || instruction.mnemonic == "movups") &&
         instruction.operands.rfind("XMMWORD PTR [", 0) == 0;
}

bool is_buffer_load(const Instruction& instruction) {
  return (instruction.mnemonic == "movdqu" || instruction.mnemonic == "movups") &&
         instruction.operands.find(",XMMWORD PTR [") != std::string::npos;
}

// The loop around one block: the innermost loop that writes the buffer.
Loop block_loop() {
  Loop best{0, 0, {}};
  for (const Loop& loop : loops_of(chacha_code())) {
    bool stores = false;
    for (const Instruction& instruction : loop.body) stores = stores || is_buffer_store(instruction);
    if (stores && (best.body.empty() || loop.body.size() < best.body.size())) best = loop;
  }
  EXPECT_FALSE(best.body.empty()) << "no loop writes the buffer:\n" << listing(chacha_code());
  return best;
}

// Copies of the double round that the compiler laid out in the block loop:
// 1 if the ten double rounds stay a loop, up to 10 if it unrolled them.
int double_round_copies(const Loop& loop) {
  return count_instructions(loop.body, "pshufd", ",0x39$") / 2;
}

TEST(ChaChaIntegrity, EveryRotationIsShiftShiftOr) {
  const Loop loop = block_loop();
  const int copies = double_round_copies(loop);
  ASSERT_GE(copies, 1) << listing(loop.body);
  // Each of the two rounds rotates by 16, 12, 8 and 7: a left shift by n
  // paired with a right shift by 32 - n, joined by an OR.
  struct Rotation {
    const char* left;
    const char* right;
  };
  const Rotation rotations[] = {{",0x10$", ",0x10$"}, {",0xc$", ",0x14$"},
                                {",0x8$", ",0x18$"},  {",0x7$", ",0x19$"}};
  for (const Rotation& rotation : rotations) {
    SCOPED_TRACE(rotation.left);
    EXPECT_EQ(count_instructions(loop.body, "pslld", rotation.left), 2 * copies) << listing(loop.body);
    EXPECT_EQ(count_instructions(loop.body, "psrld", rotation.right), 2 * copies) << listing(loop.body);
  }
  EXPECT_EQ(count_instructions(loop.body, "pslld"), 8 * copies);
  EXPECT_EQ(count_instructions(loop.body, "psrld"), 8 * copies);
  EXPECT_EQ(count_instructions(loop.body, "por"), 8 * copies);
}

TEST(ChaChaIntegrity, NoShuffleStandsInForARotation) {
  for (const char* mnemonic : {"pshufb", "pshuflw", "pshufhw", "psllw", "psrlw", "pslldq", "psrldq"})
    EXPECT_EQ(count_instructions(chacha_code(), mnemonic), 0) << mnemonic << "\n"
                                                              << listing(chacha_code());
}

TEST(ChaChaIntegrity, RowsTurnAroundTheDiagonalRound) {
  const Loop loop = block_loop();
  const int copies = double_round_copies(loop);
  ASSERT_GE(copies, 1) << listing(loop.body);
  // Row 1 turns by one lane and back by three, row 3 the other way round,
  // row 2 by two lanes both times.
  EXPECT_EQ(count_instructions(loop.body, "pshufd", ",0x39$"), 2 * copies);
  EXPECT_EQ(count_instructions(loop.body, "pshufd", ",0x93$"), 2 * copies);
  EXPECT_EQ(count_instructions(loop.body, "pshufd", ",0x4e$"), 2 * copies);
  EXPECT_EQ(count_instructions(loop.body, "pshufd"), 6 * copies);
  // Eight additions per double round, and the four of the feed-forward.
  EXPECT_EQ(count_instructions(loop.body, "paddd"), 8 * copies + 4) << listing(loop.body);
}

// Per block the loop reads and writes the four rows of the buffer with
// unaligned accesses and touches no other memory: the key stays in
// registers and nothing spills.
TEST(ChaChaIntegrity, BlockLoopTouchesOnlyTheBufferUnaligned) {
  const Loop loop = block_loop();
  int loads = 0, stores = 0, other = 0;
  for (const Instruction& instruction : loop.body) {
    if (is_buffer_load(instruction)) ++loads;
    else if (is_buffer_store(instruction)) ++stores;
    else if (touches_memory(instruction)) ++other;
  }
  EXPECT_EQ(loads, 4) << listing(loop.body);
  EXPECT_EQ(stores, 4) << listing(loop.body);
  EXPECT_EQ(other, 0) << listing(loop.body);
}

}  // namespace
