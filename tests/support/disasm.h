// Reads the release build's machine code of one kernel, so tests can check
// that the work a score claims is really the work the processor does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Instruction {
  uint64_t address;
  std::string mnemonic;  // prefixes such as "rep" are folded in: "rep stos"
  std::string operands;  // Intel syntax, as objdump prints them
};

// A range [first, last] of one function closed by a backward jump at `last`.
struct Loop {
  uint64_t first;
  uint64_t last;
  std::vector<Instruction> body;
};

// The instructions of the function whose demangled name starts with
// `signature` (for example "sv_int_math(" or "sift_down"), from the core
// library's disassembly. Fails the current test and returns nothing if the
// function is not found.
std::vector<Instruction> function_instructions(const std::string& signature);

// Every loop of the function, in address order of its backward jump.
std::vector<Loop> loops_of(const std::vector<Instruction>& function);

// The loop with the most instructions (the main loop of a one-loop kernel,
// also after unrolling).
Loop largest_loop(const std::vector<Instruction>& function);

// Loads, stores and stack traffic (push, pop, call, ret); lea and padding
// nops name an address without touching it.
bool touches_memory(const Instruction& instruction);

bool is_call(const Instruction& instruction);

// How many instructions of `code` have exactly this mnemonic and, when
// `operand_pattern` is not empty, operands matching that regular expression.
int count_instructions(const std::vector<Instruction>& code, const std::string& mnemonic,
                       const std::string& operand_pattern = "");

// The instructions as text, one per line, for failure messages.
std::string listing(const std::vector<Instruction>& code);
