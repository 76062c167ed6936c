/*
 * Builds repeatable test data from its arguments alone: the generator keeps its whole state in the
 * caller's stream, and both overloads of repeated share one template.
 */
#include "support/patterns.h"

namespace {

// SplitMix64's increment (the golden ratio in 64 bits) and its two
// finalizer multipliers.
constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15;
constexpr uint64_t kMixMultiplier1 = 0xbf58476d1ce4e5b9;
constexpr uint64_t kMixMultiplier2 = 0x94d049bb133111eb;

constexpr std::size_t kPrimePeriod = 251;

template <typename Sequence>
Sequence repeat_sequence(const Sequence& piece, std::size_t times) {
  Sequence out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace

uint64_t next_draw(TestStream& stream) {
  // Only this addition changes the stream; the shifts and multiplies work on the copy z. After n
  // draws the state is therefore the start plus n increments, modulo 2^64.
  uint64_t z = (stream.state += kGoldenGamma);
  z = (z ^ (z >> 30)) * kMixMultiplier1;
  z = (z ^ (z >> 27)) * kMixMultiplier2;
  return z ^ (z >> 31);
}

std::vector<uint8_t> prime_period(std::size_t length) {
  std::vector<uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i % kPrimePeriod);
  return out;
}

std::vector<uint8_t> repeated(const std::vector<uint8_t>& piece, std::size_t times) {
  return repeat_sequence(piece, times);
}

std::string repeated(const std::string& piece, std::size_t times) {
  return repeat_sequence(piece, times);
}
