// Test inputs that the tests rebuild at will: a seeded SplitMix64 stream
// (the same values on every run and machine), the prime-period byte pattern
// and repetition of a piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// SplitMix64 from `state`: every draw advances the state by the golden
// gamma and returns its mixed value. Tests that keep expected values seed
// it with a fixed number; the program's own generator is never used here,
// so a change there cannot move a test's inputs.
struct TestStream {
  uint64_t state;
};

uint64_t next_draw(TestStream& stream);

// Bytes 0, 1, .. 250, 0, 1, ..: 251 is prime, so the pattern never lines up
// with a power-of-two block, word or table size.
std::vector<uint8_t> prime_period(std::size_t length);

// `piece` written `times` times in a row.
std::vector<uint8_t> repeated(const std::vector<uint8_t>& piece, std::size_t times);
std::string repeated(const std::string& piece, std::size_t times);
