// Kinds of instruction that the machine-code checks of several kernels
// tell apart, on top of touches_memory and is_call.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "support/disasm.h"

// A whole 64-bit general register, as objdump names it in Intel syntax (a
// regular expression, for operand patterns). A constant array, so that
// patterns built from it at namespace scope never see it unset.
inline constexpr char kGeneralRegister64[] = "r(ax|bx|cx|dx|si|di|bp|sp|8|9|1[0-5])";

// Padding: nop in any of its lengths, "nop DWORD PTR [rax+0x0]" included.
bool is_padding(const Instruction& instruction);

// The bookkeeping of a loop: counter and pointer steps, compares, address
// arithmetic and the jumps.
bool is_loop_control(const std::string& mnemonic);

// A copy from one register to another by one of `moves` (for example
// "movapd"); the same mnemonic with a memory operand is a load or a store.
bool is_register_copy(const Instruction& instruction,
                      std::initializer_list<std::string_view> moves);

// Writes memory: stack traffic (push, pop, call, ret) or a memory
// destination, which Intel syntax puts first. Compares, lea and padding
// only name an address.
bool writes_memory(const Instruction& instruction);

// Fails the current test for every instruction of `loop` that touches
// memory, with the loop's listing.
void expect_no_memory_access(const Loop& loop);
