// sv_compress: catches wrong match decisions, costs, distance and margin limits, and a table not cleared.
#include "kernels/lz77.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/patterns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Entries that would pose as recent positions if the kernel did not clear
// the table: small values are candidates a few bytes back.
constexpr uint32_t kGarbagePeriod = 7;

std::vector<uint32_t> garbage_table() {
  std::vector<uint32_t> table(kLz77TableEntries);
  for (uint64_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint32_t>(i % kGarbagePeriod + 1);
  return table;
}

// The match finder transcribed again, in a different shape: bytes assembled
// by shifts, the hash taken through 64 bits, a count of pending literals
// instead of an anchor.
struct ReferenceScan {
  uint64_t size = 0;
  std::vector<uint32_t> table = std::vector<uint32_t>(65536, 0);
};

uint32_t little_endian_word(const Bytes& in, uint64_t at) {
  return uint32_t{in[at]} | uint32_t{in[at + 1]} << 8 | uint32_t{in[at + 2]} << 16 |
         uint32_t{in[at + 3]} << 24;
}

uint32_t reference_bucket(uint32_t word) {
  return static_cast<uint32_t>((uint64_t{word} * 2654435761u) & 0xffffffffu) >> 16;
}

ReferenceScan reference_compress(const Bytes& in) {
  ReferenceScan scan;
  const uint64_t n = in.size();
  if (n < 16) {
    scan.size = n + 1;
    return scan;
  }
  uint64_t literals = 0;
  uint64_t i = 0;
  while (i + 12 < n) {
    const uint32_t word = little_endian_word(in, i);
    const uint32_t bucket = reference_bucket(word);
    const uint64_t earlier = scan.table[bucket];
    scan.table[bucket] = static_cast<uint32_t>(i);
    if (earlier >= i || i - earlier > 65535 || little_endian_word(in, earlier) != word) {
      ++literals;
      ++i;
      continue;
    }
    uint64_t match = 4;
    while (i + match < n && in[earlier + match] == in[i + match]) ++match;
    scan.size += 3 + literals;
    if (literals > 14) ++scan.size;
    if (match > 18) ++scan.size;
    literals = 0;
    i += match;
  }
  scan.size += literals + (n - i) + 1;
  return scan;
}

// The kernel on an exact-size copy (so a read past the end is a heap
// overflow under AddressSanitizer) with a table full of garbage.
struct KernelScan {
  uint64_t size;
  std::vector<uint32_t> table;
};

KernelScan kernel_compress(const Bytes& in) {
  const Bytes exact(in);
  KernelScan scan{0, garbage_table()};
  scan.size = sv_compress(exact.data(), exact.size(), scan.table.data());
  return scan;
}

// count distinct bytes first, first + 1, ...: no 4-byte group repeats inside.
Bytes distinct_run(int count, uint8_t first) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Bytes 0, 1, 2, 3 repeated over `length` bytes.
Bytes period_four(int length) {
  Bytes out;
  for (int i = 0; i < length; ++i) out.push_back(static_cast<uint8_t>(i % 4));
  return out;
}

struct Case {
  std::string name;
  Bytes input;
  uint64_t expected;
};

void expect_case(const Case& c) {
  SCOPED_TRACE(c.name);
  const KernelScan kernel = kernel_compress(c.input);
  const ReferenceScan reference = reference_compress(c.input);
  EXPECT_EQ(kernel.size, c.expected);
  EXPECT_EQ(reference.size, c.expected) << "the test's own transcription disagrees";
  EXPECT_TRUE(kernel.table == reference.table) << "table contents differ after the scan";
}

TEST(Compress, WorkedExamples) {
  Bytes counting32 = distinct_run(32, 0);
  const std::vector<Case> cases = {
      {"16 letters a", Bytes(16, 'a'), 5},
      {"abcd five times", repeated(Bytes{'a', 'b', 'c', 'd'}, 5), 8},
      {"bytes 0..31", counting32, 33},
      {"40 zero bytes", Bytes(40, 0), 6},
      {"bytes 0..15 three times", repeated(distinct_run(16, 0), 3), 22},
  };
  for (const Case& c : cases) expect_case(c);
}

TEST(Compress, ShortInputsAreOneLiteralRunAndStillClearTheTable) {
  for (uint64_t length = 0; length < 16; ++length) {
    SCOPED_TRACE(length);
    const KernelScan scan = kernel_compress(Bytes(length, 'a'));
    EXPECT_EQ(scan.size, length + 1);
    EXPECT_TRUE(scan.table == std::vector<uint32_t>(kLz77TableEntries, 0));
  }
}

TEST(Compress, CostBoundaries) {
  const std::vector<Case> cases = {
      // 14 or 15 literals, a 4-byte match back to position 0, 12 final literals.
      {"literal run 14", concat({distinct_run(14, 0), distinct_run(4, 0), distinct_run(12, 100)}),
       14 + 3 + 12 + 1},
      {"literal run 15 costs an extra byte",
       concat({distinct_run(15, 0), distinct_run(4, 0), distinct_run(12, 100)}),
       15 + 3 + 1 + 12 + 1},
      // 4 literals, a match at distance 4 over the rest of the period, 12 final literals.
      {"match of 4", concat({period_four(4 + 4), distinct_run(12, 100)}), 4 + 3 + 12 + 1},
      {"match of 18", concat({period_four(4 + 18), distinct_run(12, 100)}), 4 + 3 + 12 + 1},
      {"match of 19 costs an extra byte", concat({period_four(4 + 19), distinct_run(12, 100)}),
       4 + 3 + 1 + 12 + 1},
  };
  for (const Case& c : cases) expect_case(c);
}

TEST(Compress, EndMargin) {
  const std::vector<Case> cases = {
      // 33 bytes: the last position scanned is 20, the 13 bytes from there
      // repeat the start and the match runs to the last byte.
      {"match from the last scanned position to the end",
       concat({distinct_run(20, 0), distinct_run(13, 0)}), 20 + 3 + 1 + 1},
      {"no match starts in the last 12 bytes", concat({distinct_run(21, 0), distinct_run(12, 0)}),
       33 + 1},
      {"long match to the end", concat({distinct_run(20, 0), distinct_run(20, 0)}),
       20 + 3 + 1 + 1 + 1},
      {"overlapping match to the end", Bytes(1000, 'z'), 1 + 3 + 1 + 1},
  };
  for (const Case& c : cases) expect_case(c);
}

// "WXYZ", zeros up to `distance`, "WXYZ" again and 16 zeros. Positions 0 to 4
// are literals and 5 starts a zero match that ends at `distance`, where the
// candidate for "WXYZ" is position 0, `distance` back. Taken, the match runs
// to the end: 14 in all. Rejected, the next three groups find positions 1 to 3
// just as far back, and the zero group at distance + 4 finds position 5 (the
// last zero group inserted), one byte nearer: at distance 65536 that is 65535
// back and taken, a 16-byte match after 4 literals (17 in all); farther it is
// rejected too, and a 15-byte zero match follows 5 literals (18 in all).
Bytes planted_at_distance(uint64_t distance) {
  Bytes in(distance + 20, 0);
  const Bytes marker = {'W', 'X', 'Y', 'Z'};
  std::copy(marker.begin(), marker.end(), in.begin());
  std::copy(marker.begin(), marker.end(), in.data() + distance);
  return in;
}

constexpr uint64_t kLeadingSequence = 5 + 3 + 1;
constexpr uint64_t kPlantedTaken = kLeadingSequence + (0 + 3 + 1) + 1;
constexpr uint64_t kZeroGroupTaken = kLeadingSequence + (4 + 3) + 1;
constexpr uint64_t kBothRejected = kLeadingSequence + (5 + 3) + 1;

TEST(Compress, MatchDistanceLimit) {
  // The layout relies on the first five groups landing in distinct buckets.
  const Bytes probe = planted_at_distance(100);
  for (uint64_t i = 0; i < 5; ++i)
    for (uint64_t j = 0; j < i; ++j)
      ASSERT_NE(reference_bucket(little_endian_word(probe, i)),
                reference_bucket(little_endian_word(probe, j)));

  const std::vector<Case> cases = {
      {"distance 1000", planted_at_distance(1000), kPlantedTaken},
      {"distance 65535 is taken", planted_at_distance(65535), kPlantedTaken},
      {"distance 65536 is rejected", planted_at_distance(65536), kZeroGroupTaken},
      {"distance 65537 is rejected", planted_at_distance(65537), kBothRejected},
      {"distance 100000 is rejected", planted_at_distance(100000), kBothRejected},
  };
  for (const Case& c : cases) expect_case(c);
}

Bytes word_text(uint64_t length, uint64_t seed) {
  static const char* const vocabulary[] = {"the",    "quick",  "brown", "fox",     "jumps",
                                           "over",   "lazy",   "dog",   "compress", "kernel",
                                           "memory", "vector", "cache", "pipeline"};
  TestStream random{seed};
  Bytes out;
  while (out.size() < length) {
    const std::string word = vocabulary[next_draw(random) % std::size(vocabulary)];
    out.insert(out.end(), word.begin(), word.end());
    out.push_back(next_draw(random) % 8 == 0 ? '\n' : ' ');
  }
  out.resize(length);
  return out;
}

Bytes random_bytes(uint64_t length, uint64_t alphabet, uint64_t seed) {
  TestStream random{seed};
  Bytes out(length);
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(next_draw(random) % alphabet);
  return out;
}

// A random block and the same block again: its matches lie `block` back.
Bytes repeated_block(uint64_t block, uint64_t seed) {
  const Bytes half = random_bytes(block, 256, seed);
  return concat({half, half, random_bytes(64, 256, seed + 1)});
}

TEST(Compress, AgreesWithTranscriptionOnVariedInputs) {
  struct Input {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Input> inputs = {
      {"word text 16", word_text(16, 1)},
      {"word text 17", word_text(17, 2)},
      {"word text 29", word_text(29, 3)},
      {"word text 300000", word_text(300000, 4)},
      {"two-letter alphabet", random_bytes(50000, 2, 5)},
      {"four-letter alphabet", random_bytes(50000, 4, 6)},
      {"random bytes", random_bytes(100000, 256, 7)},
      {"period 251", prime_period(70000)},
      {"block repeated 60000 back", repeated_block(60000, 8)},
      {"block repeated 70000 back", repeated_block(70000, 9)},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    const KernelScan kernel = kernel_compress(input.bytes);
    const ReferenceScan reference = reference_compress(input.bytes);
    EXPECT_EQ(kernel.size, reference.size);
    EXPECT_TRUE(kernel.table == reference.table) << "table contents differ after the scan";
  }
}

TEST(Compress, RepeatedCallsOnOneTableAgree) {
  const Bytes text = word_text(100000, 10);
  std::vector<uint32_t> table = garbage_table();
  const uint64_t first = sv_compress(text.data(), text.size(), table.data());
  const uint64_t second = sv_compress(text.data(), text.size(), table.data());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, reference_compress(text).size);
}

}  // namespace
