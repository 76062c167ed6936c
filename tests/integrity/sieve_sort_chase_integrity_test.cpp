// Machine code of sv_primes, sv_sort and sv_chase: catches a packed or even-skipping sieve, a counting pass that is not 16 bytes per compare, a calling or signed heapsort, and a chase loop doing more than one load.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/disasm.h"
#include "support/disasm_predicates.h"

namespace {

// The destination (first operand) is memory and the instruction writes it.
// Unlike writes_memory, stack traffic is left out: a loop's address range
// can take in the function's exit (pop, ret) when a jump leads back into it.
bool is_store(const Instruction& instruction) {
  const std::string& m = instruction.mnemonic;
  if (m == "cmp" || m == "test" || m == "lea" || is_padding(instruction)) return false;
  const std::string& operands = instruction.operands;
  const std::size_t bracket = operands.find('[');
  return bracket != std::string::npos && bracket < operands.find(',');
}

// ---------------------------------------------------------------- sieve

const std::string kStoreOneByte = R"(^BYTE PTR \[[^\]]+\],0x1$)";
const std::string kTestOneByteForZero = R"(^BYTE PTR \[[^\]]+\],0x0$)";
const std::string kStepByOne = std::string("^") + kGeneralRegister64 + ",0x1$";
const std::string kStepByTwo = std::string("^") + kGeneralRegister64 + ",0x2$";
const std::string kWholeRegister = std::string("^") + kGeneralRegister64 + "$";

TEST(SieveCode, CrossingOutStoresOneBytePerNumber) {
  const std::vector<Instruction> function = function_instructions("sv_primes(");
  const std::vector<Loop> loops = loops_of(function);
  bool found_crossing_loop = false;
  for (const Loop& loop : loops) {
    for (const Instruction& instruction : loop.body) {
      if (!is_store(instruction)) continue;
      // Any other store in a loop (wider words, or-ing bits in) would be a
      // packed sieve.
      EXPECT_EQ(count_instructions({instruction}, "mov", kStoreOneByte), 1)
          << instruction.mnemonic << ' ' << instruction.operands << '\n' << listing(loop.body);
      found_crossing_loop = true;
    }
    for (const char* bit_op : {"bt", "bts", "btr", "btc"})
      EXPECT_EQ(count_instructions(loop.body, bit_op), 0) << bit_op << '\n' << listing(loop.body);
    for (const char* shift : {"shl", "shr", "sar", "rol", "ror"})
      EXPECT_EQ(count_instructions(loop.body, shift, ",cl$"), 0)
          << shift << '\n' << listing(loop.body);
  }
  EXPECT_TRUE(found_crossing_loop) << "no byte store in any loop\n" << listing(function);
}

// The candidate loop reads sieve[p] as a byte and moves p on by one: every
// p is examined, the even ones too.
TEST(SieveCode, EveryCandidateIsExamined) {
  const std::vector<Instruction> function = function_instructions("sv_primes(");
  bool found = false;
  for (const Loop& loop : loops_of(function)) {
    if (count_instructions(loop.body, "cmp", kTestOneByteForZero) == 0) continue;
    found = true;
    EXPECT_GT(count_instructions(loop.body, "add", kStepByOne) +
                  count_instructions(loop.body, "inc", kWholeRegister),
              0)
        << listing(loop.body);
    EXPECT_EQ(count_instructions(loop.body, "add", kStepByTwo), 0) << listing(loop.body);
  }
  EXPECT_TRUE(found) << "no loop tests a sieve byte for zero\n" << listing(function);
}

bool names_xmm(const Instruction& instruction) {
  return instruction.operands.find("xmm") != std::string::npos;
}

bool has_xmm(const Loop& loop) {
  for (const Instruction& instruction : loop.body)
    if (names_xmm(instruction)) return true;
  return false;
}

// A pointer or index moved on by `bytes`: "add r,0x40", or "sub r,-0x80"
// where the step does not fit a signed byte.
bool steps_by(const Loop& loop, int64_t bytes) {
  const std::regex step(std::string("^") + kGeneralRegister64 + ",(-?)0x([0-9a-f]+)$");
  for (const Instruction& instruction : loop.body) {
    std::smatch match;
    if (!std::regex_match(instruction.operands, match, step)) continue;
    // objdump prints negative steps either way: "-0x80" or "0xff...80".
    const auto magnitude = static_cast<int64_t>(std::stoull(match[3].str(), nullptr, 16));
    const int64_t value = match[2].length() > 0 ? -magnitude : magnitude;
    if ((instruction.mnemonic == "add" && value == bytes) ||
        (instruction.mnemonic == "sub" && value == -bytes))
      return true;
  }
  return false;
}

// The crossing-out is the byte stores above; packed code belongs to the
// counting pass alone, which only reads the sieve.
TEST(SieveCode, PackedLoopsOnlyRead) {
  const std::vector<Instruction> function = function_instructions("sv_primes(");
  for (const Loop& loop : loops_of(function)) {
    if (!has_xmm(loop)) continue;
    for (const Instruction& instruction : loop.body) {
      EXPECT_FALSE(is_store(instruction)) << instruction.mnemonic << ' ' << instruction.operands
                                          << '\n' << listing(loop.body);
      EXPECT_EQ(instruction.mnemonic.find("maskmov"), std::string::npos) << listing(loop.body);
    }
  }
}

// The count compares 16 sieve bytes with zero per pcmpeqb, adds the matches
// up in byte lanes (psubb of the all-ones matches, or paddb) and widens the
// lanes with psadbw. A loop with k compares moves on by 16k bytes, so no
// block is skipped or compared twice.
TEST(SieveCode, CountingPassComparesSixteenBytesAtATime) {
  const std::vector<Instruction> function = function_instructions("sv_primes(");
  EXPECT_GE(count_instructions(function, "psadbw"), 1) << listing(function);
  constexpr int64_t kBlockBytes = 16;
  bool found = false;
  for (const Loop& loop : loops_of(function)) {
    const int compares = count_instructions(loop.body, "pcmpeqb", "^xmm");
    if (compares == 0) continue;
    // An outer loop around the packed one holds its compares too; only
    // the innermost loops are judged.
    bool encloses_another = false;
    for (const Loop& inner : loops_of(function))
      encloses_another = encloses_another || (inner.first >= loop.first &&
                                              inner.last < loop.last &&
                                              count_instructions(inner.body, "pcmpeqb") > 0);
    if (encloses_another) continue;
    found = true;
    const int accumulations = count_instructions(loop.body, "psubb", "^xmm") +
                              count_instructions(loop.body, "paddb", "^xmm");
    EXPECT_EQ(accumulations, compares) << listing(loop.body);
    EXPECT_EQ(count_instructions(loop.body, "movdqu", R"(^xmm\d+,XMMWORD PTR \[)") +
                  count_instructions(loop.body, "movdqa", R"(^xmm\d+,XMMWORD PTR \[)") +
                  count_instructions(loop.body, "pcmpeqb", R"(XMMWORD PTR \[)"),
              compares)
        << "one 16-byte load per compare\n" << listing(loop.body);
    EXPECT_TRUE(steps_by(loop, compares * kBlockBytes)) << listing(loop.body);
  }
  EXPECT_TRUE(found) << "no loop compares 16 bytes at a time\n" << listing(function);
}

// ---------------------------------------------------------------- sort

// sift_down is inlined and iterative: no call of any kind (no recursion, no
// allocation, no library sort), keys are read and written as 32-bit words,
// and every key comparison is unsigned.
TEST(SortCode, HeapsortIsCallFreeAndUnsigned) {
  const std::vector<Instruction> function = function_instructions("sv_sort(");
  for (const Instruction& instruction : function) {
    EXPECT_FALSE(is_call(instruction)) << instruction.operands;
    for (const char* signed_jump : {"jl", "jle", "jg", "jge"})
      EXPECT_NE(instruction.mnemonic, signed_jump) << listing(function);
    EXPECT_NE(instruction.mnemonic.rfind("cmovl", 0), 0u) << instruction.mnemonic;
    EXPECT_NE(instruction.mnemonic.rfind("cmovg", 0), 0u) << instruction.mnemonic;
  }
  const std::vector<Loop> loops = loops_of(function);
  EXPECT_GE(loops.size(), 3u) << "heap build, sort and hash loops\n" << listing(function);
  for (const Loop& loop : loops)
    for (const Instruction& instruction : loop.body) {
      if (!touches_memory(instruction)) continue;
      EXPECT_NE(instruction.operands.find("DWORD PTR ["), std::string::npos)
          << "not a 32-bit key access: " << instruction.mnemonic << ' ' << instruction.operands;
      EXPECT_EQ(instruction.operands.find("rsp"), std::string::npos) << "stack traffic in a loop";
    }
}

// ---------------------------------------------------------------- chase

// One loop, whose body is a single 64-bit load into the register that holds
// its address, plus the step count and the backward jump: no prefetch, no
// second load, nothing that could overlap two loads.
TEST(ChaseCode, LoopIsOneDependentLoadAndTheCount) {
  const std::vector<Instruction> function = function_instructions("sv_chase(");
  const std::vector<Loop> loops = loops_of(function);
  ASSERT_EQ(loops.size(), 1u) << listing(function);
  const Loop& loop = loops.front();
  const std::regex dependent_load(std::string("^(") + kGeneralRegister64 +
                                  R"(),QWORD PTR \[\1\]$)");
  std::smatch load;
  int loads = 0;
  std::string pointer;
  for (const Instruction& instruction : loop.body) {
    if (!touches_memory(instruction)) continue;
    ++loads;
    ASSERT_EQ(instruction.mnemonic, "mov") << listing(loop.body);
    ASSERT_TRUE(std::regex_match(instruction.operands, load, dependent_load)) << listing(loop.body);
    pointer = load[1].str();
  }
  ASSERT_EQ(loads, 1) << listing(loop.body);
  const char* const counting[] = {"add", "sub", "inc", "dec", "cmp", "test"};
  for (const Instruction& instruction : loop.body) {
    if (touches_memory(instruction)) continue;
    const std::string& m = instruction.mnemonic;
    if (m[0] == 'j') continue;
    bool is_counting = false;
    for (const char* allowed : counting) is_counting = is_counting || m == allowed;
    EXPECT_TRUE(is_counting) << m << ' ' << instruction.operands << '\n' << listing(loop.body);
    EXPECT_EQ(instruction.operands.find(pointer), std::string::npos)
        << "the count touches the chased pointer\n" << listing(loop.body);
  }
  EXPECT_LE(loop.body.size(), 4u) << listing(loop.body);
}

}  // namespace
