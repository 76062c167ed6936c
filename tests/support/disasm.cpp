/*
 * Runs objdump over the core library and turns its text into instruction lists that tests can
 * search. The output is fetched once and kept for the process. function_instructions() cuts one
 * function out of it, loops_of() finds the loops in such a list by their backward jumps, and
 * largest_loop() takes the longest of them. The parsing relies on the Intel syntax without raw
 * bytes that the command asks for.
 */
#include "support/disasm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "support/disasm_predicates.h"

namespace {

const std::string& library_disassembly() {
  static const std::string text = [] {
    const std::string command =
        std::string(SV_OBJDUMP) + " -d -C --no-show-raw-insn -M intel '" + SV_CORE_LIB + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[65536];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
      pclose(pipe);
    }
    return output;
  }();
  return text;
}

bool is_prefix(const std::string& word) {
  static const char* const prefixes[] = {"rep", "repz", "repnz", "repe", "repne", "lock",
                                         "bnd", "notrack", "data16", "cs", "ds", "addr32"};
  for (const char* prefix : prefixes)
    if (word == prefix) return true;
  return false;
}

// "  4a:\tmov    rax,QWORD PTR [rdi]" -> {0x4a, "mov", "rax,QWORD PTR [rdi]"}
bool parse_instruction(const std::string& line, Instruction* out) {
  static const std::regex pattern(R"(^\s+([0-9a-f]+):\t(.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return false;
  out->address = std::stoull(match[1].str(), nullptr, 16);
  std::istringstream words(match[2].str());
  std::string word;
  out->mnemonic.clear();
  // Prefixes stay in the mnemonic: "rep stos QWORD PTR es:[rdi],rax" gives "rep stos", and the
  // rest becomes the operands.
  while (words >> word) {
    out->mnemonic += out->mnemonic.empty() ? word : " " + word;
    if (!is_prefix(word)) break;
  }
  std::getline(words >> std::ws, out->operands);
  return !out->mnemonic.empty();
}

uint64_t jump_target(const Instruction& instruction, bool* ok) {
  *ok = false;
  if (instruction.mnemonic.empty() || instruction.mnemonic[0] != 'j') return 0;
  std::istringstream operands(instruction.operands);
  std::string first;
  operands >> first;
  // "4a <f+0x10>" gives 0x4a, while an indirect jump through rax or memory names no address here
  // and is rejected by its non-hex letters.
  if (first.empty() || first.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
  *ok = true;
  return std::stoull(first, nullptr, 16);
}

}  // namespace

std::vector<Instruction> function_instructions(const std::string& signature) {
  std::istringstream text(library_disassembly());
  std::vector<Instruction> code;
  bool inside = false;
  std::string line;
  while (std::getline(text, line)) {
    const std::size_t open = line.find(" <");
    // A function's heading ends in ">:", unlike a jump line that names its target in angle
    // brackets. The signature has to match just the start of the name; the first heading that
    // matches is taken, and the next heading ends the function.
    if (open != std::string::npos && line.size() > 2 && line.compare(line.size() - 2, 2, ">:") == 0) {
      if (inside) break;
      inside = line.compare(open + 2, signature.size(), signature) == 0;
      continue;
    }
    Instruction instruction;
    if (inside && parse_instruction(line, &instruction)) code.push_back(instruction);
  }
  EXPECT_FALSE(code.empty()) << "no function " << signature << " in " << SV_CORE_LIB;
  return code;
}

std::vector<Loop> loops_of(const std::vector<Instruction>& function) {
  std::vector<Loop> loops;
  if (function.empty()) return loops;
  const uint64_t start = function.front().address;
  for (const Instruction& jump : function) {
    bool ok = false;
    const uint64_t target = jump_target(jump, &ok);
    // A jump back within the function closes a loop, and a jump to itself counts. One at 0x4a to
    // 0x20 gives the body from 0x20 to 0x4a inclusive; two jumps back to the same target give two
    // loops.
    if (!ok || target > jump.address || target < start) continue;
    Loop loop{target, jump.address, {}};
    for (const Instruction& instruction : function)
      if (instruction.address >= target && instruction.address <= jump.address)
        loop.body.push_back(instruction);
    loops.push_back(loop);
  }
  return loops;
}

Loop largest_loop(const std::vector<Instruction>& function) {
  Loop best{0, 0, {}};
  for (const Loop& loop : loops_of(function))
    if (loop.body.size() > best.body.size()) best = loop;
  EXPECT_FALSE(best.body.empty()) << "no loop in\n" << listing(function);
  return best;
}

bool touches_memory(const Instruction& instruction) {
  const std::string& m = instruction.mnemonic;
  // lea only computes the address in its brackets, so they are no access. The stack instructions
  // on the next line access memory without needing brackets.
  if (m == "lea" || is_padding(instruction)) return false;
  if (m == "push" || m == "pop" || is_call(instruction) || m == "ret") return true;
  return instruction.operands.find('[') != std::string::npos;
}

bool is_call(const Instruction& instruction) {
  return instruction.mnemonic == "call" || instruction.mnemonic == "notrack call" ||
         instruction.mnemonic == "bnd call";
}

// The mnemonic must match whole, prefixes included: counting "stos" misses "rep stos". The pattern
// may match anywhere in the operands, and an empty one accepts any operands.
int count_instructions(const std::vector<Instruction>& code, const std::string& mnemonic,
                       const std::string& operand_pattern) {
  const std::regex pattern(operand_pattern);
  int count = 0;
  for (const Instruction& instruction : code)
    if (instruction.mnemonic == mnemonic &&
        (operand_pattern.empty() || std::regex_search(instruction.operands, pattern)))
      ++count;
  return count;
}

std::string listing(const std::vector<Instruction>& code) {
  std::ostringstream text;
  for (const Instruction& instruction : code)
    text << std::hex << instruction.address << ":\t" << instruction.mnemonic << ' '
         << instruction.operands << '\n';
  return text.str();
}
