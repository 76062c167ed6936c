/*
 * Classifies disassembled instructions purely by the text of their mnemonic and operands, so the
 * answers depend on Intel operand order and on brackets marking a memory operand. The last
 * function turns touches_memory into a test failure for each offending instruction.
 */
#include "support/disasm_predicates.h"

#include <gtest/gtest.h>

bool is_padding(const Instruction& instruction) {
  return instruction.mnemonic.find("nop") != std::string::npos;
}

bool is_loop_control(const std::string& mnemonic) {
  static const char* const control[] = {"add", "sub", "inc", "dec", "cmp", "test", "lea"};
  for (const char* name : control)
    if (mnemonic == name) return true;
  return !mnemonic.empty() && mnemonic[0] == 'j';
}

bool is_register_copy(const Instruction& instruction,
                      std::initializer_list<std::string_view> moves) {
  for (std::string_view move : moves)
    if (instruction.mnemonic == move) return !touches_memory(instruction);
  return false;
}

bool writes_memory(const Instruction& instruction) {
  const std::string& m = instruction.mnemonic;
  if (m == "push" || m == "pop" || is_call(instruction) || m == "ret") return true;
  if (m == "cmp" || m == "test" || m == "lea" || is_padding(instruction)) return false;
  // Without a comma, find gives npos and substr keeps the whole text, so the single operand of
  // "inc DWORD PTR [rax]" counts as the destination.
  const std::string destination = instruction.operands.substr(0, instruction.operands.find(','));
  return destination.find('[') != std::string::npos;
}

void expect_no_memory_access(const Loop& loop) {
  for (const Instruction& instruction : loop.body)
    EXPECT_FALSE(touches_memory(instruction))
        << instruction.mnemonic << ' ' << instruction.operands << "\n" << listing(loop.body);
}
