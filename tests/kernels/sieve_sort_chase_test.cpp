// sv_primes, count_clear_bytes, sv_sort and sv_chase: catches wrong counts or crossings, a packed count that wraps, skips or double-counts bytes, writes outside the buffers, stale sieve contents, signed or wrong-order sorting, a wrong sort hash and a wrong chase offset.
#include "kernels/sieve_sort_chase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/patterns.h"

namespace {

// ---------------------------------------------------------------- sieve

constexpr std::size_t kGuardBytes = 64;   // past the limit; must keep their value
constexpr uint8_t kGuardByte = 0xa5;

struct SieveCase {
  uint64_t limit;
  uint64_t primes;
};

constexpr SieveCase kSieveCases[] = {
    {0, 0},    {1, 0},     {2, 0},      {3, 1},    {4, 2},        {5, 2},
    {9, 4},    {10, 4},    {25, 9},     {26, 9},   {49, 15},      {50, 15},
    {100, 25}, {1000, 168}, {1009, 168}, {1010, 169}, {2000000, 148933},
};

// A separately written reference: 1 for 0, 1 and every composite, found by
// crossing out from 2p with a bit vector.
std::vector<uint8_t> reference_crossed_out(uint64_t limit) {
  std::vector<bool> composite(limit, false);
  for (uint64_t p = 2; p < limit; ++p)
    if (!composite[p])
      for (uint64_t m = 2 * p; m < limit; m += p) composite[m] = true;
  std::vector<uint8_t> bytes(limit);
  for (uint64_t i = 0; i < limit; ++i) bytes[i] = (i < 2 || composite[i]) ? 1 : 0;
  return bytes;
}

TEST(Sieve, CountsBytesAndUntouchedTail) {
  for (const SieveCase& c : kSieveCases) {
    const std::vector<uint8_t> expected = reference_crossed_out(c.limit);
    // Earlier contents must never matter: all-clear, all-crossed and a byte
    // value that is neither.
    for (const uint8_t stale : {uint8_t{0}, uint8_t{1}, uint8_t{0xff}}) {
      SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", stale byte " << int{stale});
      std::vector<uint8_t> buffer(c.limit + kGuardBytes, kGuardByte);
      const auto limit_byte = buffer.begin() + static_cast<std::ptrdiff_t>(c.limit);
      std::fill(buffer.begin(), limit_byte, stale);
      EXPECT_EQ(sv_primes(c.limit, buffer.data()), c.primes);
      const auto tail = std::find_if(limit_byte, buffer.end(),
                                     [](uint8_t byte) { return byte != kGuardByte; });
      EXPECT_EQ(tail, buffer.end()) << "byte " << (tail - buffer.begin()) << " beyond the limit";
      if (c.limit < 2) continue;  // covered below: nothing at all is written
      const auto wrong = std::mismatch(expected.begin(), expected.end(), buffer.begin());
      EXPECT_EQ(wrong.first, expected.end()) << "byte " << (wrong.first - expected.begin());
    }
  }
}

TEST(Sieve, LimitsBelowTwoLeaveTheBufferAlone) {
  for (const uint64_t limit : {0u, 1u}) {
    std::vector<uint8_t> buffer(kGuardBytes, kGuardByte);
    EXPECT_EQ(sv_primes(limit, buffer.data()), 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(kGuardBytes, kGuardByte)) << "limit " << limit;
  }
}

TEST(Sieve, LimitTwoCrossesOutZeroAndOne) {
  std::vector<uint8_t> buffer(2 + kGuardBytes, kGuardByte);
  EXPECT_EQ(sv_primes(2, buffer.data()), 0u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 1);
  EXPECT_EQ(buffer[2], kGuardByte);
}

// The counting pass, written separately: one byte at a time.
uint64_t reference_clear_bytes(const uint8_t* bytes, std::size_t length) {
  uint64_t count = 0;
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[i] == 0) ++count;
  return count;
}

enum class BytePattern { kAllClear, kAllCrossed, kSieveLike, kPrimePeriod, kRandom, kEdgesClear };

// Byte values beyond 0 and 1 too: the count must match 0 exactly, not a
// sign or a low bit.
std::vector<uint8_t> make_bytes(BytePattern pattern, std::size_t length) {
  TestStream random{0xc0de0000 + length};
  std::vector<uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    switch (pattern) {
      case BytePattern::kAllClear: bytes[i] = 0; break;
      case BytePattern::kAllCrossed: bytes[i] = 1; break;
      case BytePattern::kSieveLike: bytes[i] = (i % 2 == 0 || i % 3 == 0) ? 1 : 0; break;
      case BytePattern::kPrimePeriod: bytes[i] = static_cast<uint8_t>(i % 251 % 4 * 0x55); break;
      case BytePattern::kRandom: bytes[i] = static_cast<uint8_t>(next_draw(random) % 3 * 0x7f); break;
      case BytePattern::kEdgesClear: bytes[i] = (i == 0 || i + 1 == length) ? 0 : 0x80; break;
    }
  }
  return bytes;
}

// 16-byte blocks are summed in byte counters that are widened every 255
// blocks: the sizes sit on each side of a block and of one and two widenings.
TEST(SieveCount, MatchesByteByByteCountOnSizesAndPatterns) {
  constexpr std::size_t kBlock = 16;
  constexpr std::size_t kWidening = 255 * kBlock;
  const std::size_t sizes[] = {0,
                               1,
                               2,
                               15,
                               16,
                               17,
                               31,
                               32,
                               33,
                               kWidening - 1,
                               kWidening,
                               kWidening + 1,
                               kWidening + kBlock,
                               256 * kBlock,
                               2 * kWidening - 1,
                               2 * kWidening,
                               2 * kWidening + 17,
                               2000000 - 2,  // the pass of one "Prime Numbers" call
                               2000000};
  const BytePattern patterns[] = {BytePattern::kAllClear,    BytePattern::kAllCrossed,
                                  BytePattern::kSieveLike,   BytePattern::kPrimePeriod,
                                  BytePattern::kRandom,      BytePattern::kEdgesClear};
  // Starts at every offset within a block: the sieve's pass begins at byte
  // 2. The sizes of a whole sieve take the aligned start, the sieve's own
  // and the last one, which keeps the test fast in sanitizer builds.
  constexpr std::size_t kMaxOffset = kBlock - 1;
  constexpr std::size_t kLongSize = 16 * kWidening;
  const std::vector<std::size_t> every_offset = [] {
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset <= kMaxOffset; ++offset) offsets.push_back(offset);
    return offsets;
  }();
  const std::vector<std::size_t> long_offsets = {0, 2, kMaxOffset};
  for (const BytePattern pattern : patterns) {
    for (const std::size_t length : sizes) {
      const std::vector<uint8_t> bytes = make_bytes(pattern, length + kMaxOffset);
      for (const std::size_t offset : length > kLongSize ? long_offsets : every_offset) {
        SCOPED_TRACE(testing::Message() << "pattern " << int(pattern) << ", " << length
                                        << " bytes from offset " << offset);
        ASSERT_EQ(count_clear_bytes(bytes.data() + offset, length),
                  reference_clear_bytes(bytes.data() + offset, length));
      }
    }
  }
}

// ---------------------------------------------------------------- sort

// Written from the definition: h = ror(h ^ k, 7) + k over the keys in order.
uint64_t reference_hash(const std::vector<uint32_t>& keys) {
  uint64_t h = 0;
  for (const uint32_t key : keys) {
    const uint64_t mixed = h ^ key;
    h = ((mixed >> 7) | (mixed << 57)) + key;
  }
  return h;
}

struct SortVector {
  std::vector<uint32_t> keys;
  std::vector<uint32_t> sorted;
  uint64_t hash;
};

TEST(Sort, KnownVectors) {
  const SortVector vectors[] = {
      {{3, 1, 2}, {1, 2, 3}, 0x020c080000000003},
      {{0xffffffff, 0, 0x80000000, 5}, {0, 5, 0x80000000, 0xffffffff}, 0xfe14280100fdfffe},
  };
  for (const SortVector& v : vectors) {
    std::vector<uint32_t> keys = v.keys;
    EXPECT_EQ(sv_sort(keys.data(), keys.size()), v.hash);
    EXPECT_EQ(keys, v.sorted);
    EXPECT_EQ(reference_hash(v.sorted), v.hash);
  }
}

TEST(Sort, FewerThanTwoKeysAreNotWritten) {
  std::vector<uint32_t> keys = {7, 0xdeadbeef};
  EXPECT_EQ(sv_sort(keys.data(), 0), 0u);
  EXPECT_EQ(sv_sort(keys.data(), 1), 7u);
  EXPECT_EQ(keys, (std::vector<uint32_t>{7, 0xdeadbeef}));
  keys[0] = 0xfffffffe;  // zero-extended, not sign-extended
  EXPECT_EQ(sv_sort(keys.data(), 1), 0xfffffffeu);
}

enum class Pattern { kRandom, kPrimePeriod, kAllEqual, kAscending, kDescending, kBothHalves };

std::vector<uint32_t> make_keys(Pattern pattern, std::size_t count) {
  TestStream random{0x5eed0000 + count};
  std::vector<uint32_t> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (pattern) {
      case Pattern::kRandom: keys[i] = static_cast<uint32_t>(next_draw(random)); break;
      case Pattern::kPrimePeriod: keys[i] = static_cast<uint32_t>(i % 251) * 0x01010101u; break;
      case Pattern::kAllEqual: keys[i] = 0x80000001; break;
      case Pattern::kAscending: keys[i] = static_cast<uint32_t>(i); break;
      case Pattern::kDescending: keys[i] = static_cast<uint32_t>(count - i); break;
      case Pattern::kBothHalves:
        keys[i] = static_cast<uint32_t>(i * 0x9e3779b1u) | 0x80008000u;
        break;
    }
  }
  return keys;
}

TEST(Sort, MatchesStdSortAndHashOnPatterns) {
  constexpr uint32_t kGuardKey = 0x12345678;
  constexpr std::size_t kGuardKeys = 4;
  const Pattern patterns[] = {Pattern::kRandom,    Pattern::kPrimePeriod, Pattern::kAllEqual,
                              Pattern::kAscending, Pattern::kDescending,  Pattern::kBothHalves};
  const std::size_t sizes[] = {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 250, 251, 252, 255, 256, 257, 4099};
  for (const Pattern pattern : patterns) {
    for (const std::size_t count : sizes) {
      SCOPED_TRACE(testing::Message() << "pattern " << int(pattern) << ", " << count << " keys");
      std::vector<uint32_t> keys = make_keys(pattern, count);
      std::vector<uint32_t> expected = keys;
      std::sort(expected.begin(), expected.end());
      keys.resize(count + kGuardKeys, kGuardKey);
      const uint64_t hash = sv_sort(keys.data(), count);
      for (std::size_t i = count; i < keys.size(); ++i) ASSERT_EQ(keys[i], kGuardKey);
      keys.resize(count);
      ASSERT_EQ(keys, expected);
      EXPECT_EQ(hash, reference_hash(expected));
    }
  }
}

TEST(Sort, LargeRandomKeys) {
  constexpr std::size_t kKeys = std::size_t{1} << 17;  // well past the first cache levels
  std::vector<uint32_t> keys = make_keys(Pattern::kRandom, kKeys);
  std::vector<uint32_t> expected = keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sv_sort(keys.data(), kKeys), reference_hash(expected));
  EXPECT_TRUE(keys == expected);
}

// ---------------------------------------------------------------- chase

// Links the entries at `base` so that entry order[k] holds the address of
// entry order[k + 1], wrapping at the end.
void link_ring(uint64_t* base, const std::vector<uint64_t>& order) {
  for (std::size_t k = 0; k < order.size(); ++k)
    base[order[k]] = reinterpret_cast<uint64_t>(&base[order[(k + 1) % order.size()]]);
}

TEST(Chase, SmallRingOffsets) {
  const std::vector<uint64_t> order = {0, 5, 2, 7, 1, 4, 6, 3};
  struct Case {
    uint64_t steps;
    uint64_t offset;
  };
  const Case cases[] = {{0, 0},  {1, 40}, {2, 16},  {3, 56},  {4, 8},
                        {7, 24}, {8, 0},  {16, 0},  {17, 40}, {8 * 1000 + 3, 56}};
  // The same ring at two addresses: the offset never depends on where the
  // ring lies.
  constexpr std::size_t kSecondStart = 11;
  std::vector<uint64_t> storage(kSecondStart + order.size());
  for (const std::size_t start : {std::size_t{0}, kSecondStart}) {
    uint64_t* ring = storage.data() + start;
    link_ring(ring, order);
    for (const Case& c : cases)
      EXPECT_EQ(sv_chase(ring, c.steps), c.offset) << c.steps << " steps from entry " << start;
  }
}

TEST(Chase, FullRingReturnsToStartAfterEveryLap) {
  constexpr uint64_t kEntries = uint64_t{1} << 21;
  // An odd stride generates every residue mod 2^21: one cycle through all.
  constexpr uint64_t kStride = 12345;
  std::vector<uint64_t> ring(kEntries);
  for (uint64_t k = 0; k < kEntries; ++k)
    ring[k] = reinterpret_cast<uint64_t>(&ring[(k + kStride) % kEntries]);
  const uint64_t step_counts[] = {1, 2, 1000, kEntries - 1, kEntries, 2 * kEntries,
                                  2 * kEntries + 1};
  for (const uint64_t steps : step_counts) {
    const uint64_t offset = sv_chase(ring.data(), steps);
    EXPECT_EQ(offset, (steps * kStride % kEntries) * sizeof(uint64_t)) << steps;
    EXPECT_LT(offset, kEntries * sizeof(uint64_t));
  }
}

}  // namespace
