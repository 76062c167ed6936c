// sv_physics machine code: catches a compiler or edit that vectorizes, fuses,
// approximates or drops pair arithmetic, or spills accelerations to memory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/disasm.h"
#include "support/disasm_predicates.h"

namespace {

// The work of one pair evaluation, instruction by instruction.
struct PerPair {
  const char* mnemonic;
  int count;
};
constexpr PerPair kPairWork[] = {
    {"subsd", 3},   // the offset
    {"mulsd", 9},   // three squares, the cube of inv times mass, three accelerations
    {"addsd", 6},   // squared distance with softening, three accumulations
    {"sqrtsd", 1},  // correctly rounded square root
    {"divsd", 1},   // a real division, not a reciprocal estimate
};
constexpr int kLoadsPerPair = 4;  // x, y, z and mass of the other body: 32 bytes

// The innermost loop that evaluates pairs: the smallest loop with a sqrtsd.
Loop pair_loop(const std::vector<Instruction>& function) {
  Loop best{0, 0, {}};
  for (const Loop& loop : loops_of(function))
    if (count_instructions(loop.body, "sqrtsd") > 0 &&
        (best.body.empty() || loop.body.size() < best.body.size()))
      best = loop;
  EXPECT_FALSE(best.body.empty()) << "no loop with sqrtsd in\n" << listing(function);
  return best;
}

TEST(GravityIntegrity, PairLoopDoesExactlyTheScalarWork) {
  const std::vector<Instruction> function = function_instructions("sv_physics(");
  const Loop loop = pair_loop(function);
  const int pairs = count_instructions(loop.body, "sqrtsd");
  ASSERT_GE(pairs, 1);
  for (const PerPair& work : kPairWork)
    EXPECT_EQ(work.count * pairs, count_instructions(loop.body, work.mnemonic))
        << work.mnemonic << "\n" << listing(loop.body);

  std::set<std::string> allowed = {"movsd"};
  for (const PerPair& work : kPairWork) allowed.insert(work.mnemonic);
  for (const Instruction& instruction : loop.body)
    EXPECT_TRUE(allowed.count(instruction.mnemonic) || is_loop_control(instruction.mnemonic) ||
                is_register_copy(instruction, {"movapd", "movaps"}) || is_padding(instruction))
        << "unexpected in the pair loop: " << instruction.mnemonic << ' ' << instruction.operands;
}

TEST(GravityIntegrity, PairLoopReadsBodiesAndWritesNothing) {
  const Loop loop = pair_loop(function_instructions("sv_physics("));
  const int pairs = count_instructions(loop.body, "sqrtsd");
  int loads = 0;
  for (const Instruction& instruction : loop.body) {
    if (!touches_memory(instruction)) continue;
    EXPECT_FALSE(writes_memory(instruction))
        << instruction.mnemonic << ' ' << instruction.operands << "\n" << listing(loop.body);
    EXPECT_NE(std::string::npos, instruction.operands.find("QWORD PTR"))
        << instruction.mnemonic << ' ' << instruction.operands;
    ++loads;
  }
  EXPECT_EQ(kLoadsPerPair * pairs, loads) << listing(loop.body);
}

TEST(GravityIntegrity, NoPackedFusedOrApproximateArithmetic) {
  const std::vector<Instruction> function = function_instructions("sv_physics(");
  for (const Instruction& instruction : function) {
    const std::string& m = instruction.mnemonic;
    const bool packed_double = m.size() > 2 && m.compare(m.size() - 2, 2, "pd") == 0 &&
                               m != "movapd" && m != "xorpd";
    const bool approximate = m == "rsqrtss" || m == "rcpss" || m == "rsqrtps" || m == "rcpps";
    // Baseline x86-64 has no VEX encoding: a v-prefixed instruction would be
    // AVX or FMA.
    const bool vex = !m.empty() && m[0] == 'v';
    EXPECT_FALSE(packed_double || approximate || vex || is_call(instruction))
        << m << ' ' << instruction.operands;
  }
}

}  // namespace
