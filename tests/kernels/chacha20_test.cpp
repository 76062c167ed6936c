// sv_chacha20: catches wrong keystream, key or counter handling, bytes written past the last whole block, and a wrong checksum.
#include "kernels/chacha20.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/patterns.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

constexpr Key kZeroKey{};

// The key of RFC 8439's block-function example: bytes 00 01 .. 1f, so every
// key word differs and a misplaced key word shows.
Key counting_key() {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// RFC 8439, Appendix A.1: all-zero key and nonce, block counters 0 and 1.
constexpr uint8_t kZeroKeyBlocks[128] = {
    // Test vector 1, block counter 0.
    0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
    0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
    0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
    0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86,
    // Test vector 2, block counter 1.
    0x9f, 0x07, 0xe7, 0xbe, 0x55, 0x51, 0x38, 0x7a, 0x98, 0xba, 0x97, 0x7c, 0x73, 0x2d, 0x08, 0x0d,
    0xcb, 0x0f, 0x29, 0xa0, 0x48, 0xe3, 0x65, 0x69, 0x12, 0xc6, 0x53, 0x3e, 0x32, 0xee, 0x7a, 0xed,
    0x29, 0xb7, 0x21, 0x76, 0x9c, 0xe6, 0x4e, 0x43, 0xd5, 0x71, 0x33, 0xb0, 0x74, 0xd8, 0x39, 0xd5,
    0x31, 0xed, 0x1f, 0x28, 0x51, 0x0a, 0xfb, 0x45, 0xac, 0xe1, 0x0a, 0x1f, 0x4b, 0x79, 0x4d, 0x6f,
};

// Building the word byte by byte works at any address and on either host byte order: 76 b8 e0 ad
// gives 0xade0b876. The braces widen each byte to uint32_t before the shift; a plain uint8_t would
// be promoted to int, and a top byte of 0x80 or more shifted by 24 would not fit there.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The checksum rule over a keystream given as bytes, one 64-byte block after
// another: four XOR lanes of words 0..3 and 12..15, then their sum.
uint32_t checksum_of_keystream(const uint8_t* keystream, uint64_t blocks) {
  uint32_t lanes[4] = {0, 0, 0, 0};
  // Offset 0 holds words 0..3 of a block and offset 48 holds words 12..15. With no blocks the
  // lanes stay zero and so does the sum.
  for (uint64_t b = 0; b < blocks; ++b)
    for (int i = 0; i < 4; ++i)
      lanes[i] ^= load_le32(keystream + 64 * b + 4 * i) ^ load_le32(keystream + 64 * b + 48 + 4 * i);
  // Unsigned addition wraps modulo 2^32, so the checksum always fits in 32 bits.
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// A plain scalar ChaCha20, word by word as RFC 8439 writes it.
uint32_t rotate_left(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

// Works in place on the four state words picked by index. The order of statements matters, since
// each one reads the word that the one before it has just changed.
void quarter_round(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = rotate_left(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = rotate_left(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = rotate_left(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = rotate_left(s[b] ^ s[c], 7);
}

// Input layout: constants in words 0..3, the key in 4..11, the block counter in 12. The
// initializer names only four words, so 13..15, the nonce, are zero.
void reference_block(const Key& key, uint32_t counter, uint8_t out[64]) {
  uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) input[4 + i] = load_le32(key.data() + 4 * i);
  input[12] = counter;
  uint32_t s[16];
  // The rounds run on a copy because the untouched input is added back at the end.
  std::memcpy(s, input, sizeof s);
  // Each turn does two rounds, so the loop makes ten turns for twenty rounds.
  for (int round = 0; round < 20; round += 2) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    // The first four calls mixed the columns; these four take the diagonals, so that each column's
    // result spreads into the others.
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    const uint32_t word = s[i] + input[i];
    // Bytes go out lowest first, the inverse of load_le32: 0xade0b876 becomes 76 b8 e0 ad.
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
}

// Keystream blocks 0 .. blocks-1 by the scalar twin.
Bytes reference_keystream(const Key& key, uint64_t blocks) {
  Bytes out(64 * blocks);
  for (uint64_t b = 0; b < blocks; ++b) reference_block(key, static_cast<uint32_t>(b), &out[64 * b]);
  return out;
}

// Keystream blocks 0 .. blocks-1 from OpenSSL: its 16-byte IV is the 32-bit
// little-endian block counter followed by the 96-bit nonce, all zero here.
Bytes openssl_keystream(const Key& key, uint64_t blocks) {
  const uint8_t iv[16] = {};
  // Encryption XORs the keystream into its input, so encrypting zeros yields the keystream itself.
  Bytes zeros(64 * blocks, 0);
  Bytes out(64 * blocks);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_NE(ctx, nullptr);
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
  // The length is passed as an int, so 64 * blocks must stay within INT_MAX; the largest use here
  // is 3145728 bytes. A stream cipher holds back no partial block, so this one call delivers
  // everything, which the check on written confirms.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, zeros.data(), static_cast<int>(zeros.size())), 1);
  EXPECT_EQ(static_cast<uint64_t>(written), out.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// What the buffer and the result must be after `passes` passes over the
// whole blocks of `data`: each pass XORs the next run of keystream blocks.
struct Expected {
  Bytes buffer;
  uint32_t checksum;
};

// The keystream must hold at least passes * whole bytes, and block 0 comes first.
Expected expected_after(const Bytes& data, const Bytes& keystream, uint64_t passes) {
  Expected expected{data, 0};
  // Integer division rounds down to whole blocks: 127 / 64 * 64 is 64. Bytes from there on keep
  // their input value.
  const uint64_t whole = data.size() / 64 * 64;
  if (whole == 0 || passes == 0) return expected;
  // Pass p starts p * whole bytes into the keystream. With 4096 whole bytes and 3 passes, the
  // passes start at blocks 0, 64 and 128, and the checksum covers all 192.
  for (uint64_t p = 0; p < passes; ++p)
    for (uint64_t i = 0; i < whole; ++i) expected.buffer[i] ^= keystream[p * whole + i];
  expected.checksum = checksum_of_keystream(keystream.data(), passes * whole / 64);
  return expected;
}

// The kernel on a copy of `data` placed `misalignment` bytes into a larger
// block, with guard bytes behind it that must stay untouched.
constexpr uint8_t kGuardByte = 0xa5;
// One full block, so a kernel that wrongly rounded a partial tail up would still write inside the
// guard: at length 1 it would overrun by 63 bytes.
constexpr uint64_t kGuardBytes = 64;

// The buffer without its guards, and the result at its full 64 bits so that tests can look at the
// upper half.
struct KernelRun {
  Bytes buffer;
  uint64_t result;
};

KernelRun run_kernel(const Bytes& data, const Key& key, uint64_t passes, uint64_t misalignment = 0) {
  // The guard bytes keep this block non-empty, so even a zero-length run passes a real pointer.
  Bytes block(misalignment + data.size() + kGuardBytes, kGuardByte);
  std::copy(data.begin(), data.end(), block.data() + misalignment);
  const uint64_t result = sv_chacha20(block.data() + misalignment, data.size(), key.data(), passes);
  for (uint64_t i = 0; i < misalignment; ++i) EXPECT_EQ(block[i], kGuardByte) << "byte before the buffer";
  for (uint64_t i = misalignment + data.size(); i < block.size(); ++i)
    EXPECT_EQ(block[i], kGuardByte) << "byte after the buffer";
  const uint8_t* const copy = block.data() + misalignment;
  return {Bytes(copy, copy + data.size()), result};
}

TEST(ChaCha20, ZeroKeyKeystreamIsRfcTestVectorsOneAndTwo) {
  const KernelRun run = run_kernel(Bytes(128, 0), kZeroKey, 1);
  EXPECT_TRUE(std::equal(run.buffer.begin(), run.buffer.end(), kZeroKeyBlocks));
  EXPECT_EQ(run.result, checksum_of_keystream(kZeroKeyBlocks, 2));
}

TEST(ChaCha20, OneBlockChecksumIsTheSumOfFourLaneXors) {
  // The sum is formed here without checksum_of_keystream, so a mistake in that helper cannot hide.
  // Lane 0 is 0xade0b876 ^ 0xf4b8436a = 0x5958fb1c.
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i)
    sum += load_le32(kZeroKeyBlocks + 4 * i) ^ load_le32(kZeroKeyBlocks + 48 + 4 * i);
  EXPECT_EQ(run_kernel(Bytes(64, 0), kZeroKey, 1).result, sum);
}

TEST(ChaCha20, NothingHappensWithoutAWholeBlockOrAPass) {
  struct Case {
    uint64_t length;
    uint64_t passes;
  };
  // The first three cases lack a whole block, the last two lack a pass.
  const Case cases[] = {{0, 1}, {1, 1}, {63, 5}, {64, 0}, {4096, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", passes " << c.passes);
    const Bytes data = prime_period(c.length);
    const KernelRun run = run_kernel(data, counting_key(), c.passes);
    EXPECT_EQ(run.result, 0u);
    EXPECT_TRUE(run.buffer == data);
  }
}

TEST(ChaCha20, PartialBlockAtTheEndIsIgnored) {
  // 127 bytes are one block plus 63, the longest possible tail.
  const Bytes data = prime_period(127);
  const KernelRun partial = run_kernel(data, counting_key(), 1);
  const KernelRun whole = run_kernel(Bytes(data.begin(), data.begin() + 64), counting_key(), 1);
  EXPECT_EQ(partial.result, whole.result);
  EXPECT_TRUE(std::equal(whole.buffer.begin(), whole.buffer.end(), partial.buffer.begin()));
  EXPECT_TRUE(std::equal(data.begin() + 64, data.end(), partial.buffer.begin() + 64));
}

TEST(ChaCha20, BlockNumberRunsOnAcrossPasses) {
  // The second pass must use block 1. If the counter restarted, the same block would be XORed in
  // twice and the buffer would be zero again; instead byte 0 ends as 0x76 ^ 0x9f = 0xe9.
  const KernelRun two_passes = run_kernel(Bytes(64, 0), kZeroKey, 2);
  const KernelRun two_blocks = run_kernel(Bytes(128, 0), kZeroKey, 1);
  EXPECT_EQ(two_passes.result, two_blocks.result);
  for (size_t i = 0; i < 64; ++i)
    EXPECT_EQ(two_passes.buffer[i], kZeroKeyBlocks[i] ^ kZeroKeyBlocks[64 + i]) << "byte " << i;
}

TEST(ChaCha20, ChecksumIgnoresBufferContents) {
  const Bytes first = prime_period(4096);
  const Bytes second(4096, 0xff);
  const KernelRun a = run_kernel(first, counting_key(), 3);
  const KernelRun b = run_kernel(second, counting_key(), 3);
  EXPECT_EQ(a.result, b.result);

  // A second call on the buffer that the first left encrypted.
  Bytes buffer = first;
  const Key key = counting_key();
  const uint64_t once = sv_chacha20(buffer.data(), buffer.size(), key.data(), 2);
  const Bytes after_once = buffer;
  // Numbering restarts at block 0 with each call, so the checksum repeats, while the second XOR
  // with the same keystream turns the buffer back into the plain data.
  const uint64_t twice = sv_chacha20(buffer.data(), buffer.size(), key.data(), 2);
  EXPECT_EQ(once, twice);
  EXPECT_FALSE(buffer == after_once);
}

TEST(ChaCha20, AgreesWithScalarTwin) {
  struct Case {
    uint64_t length;
    uint64_t passes;
    uint64_t misalignment;
  };
  // Lengths lie on and around block boundaries: 4159 is 64 blocks plus 63 bytes, 65600 is 1025
  // blocks exactly.
  const Case cases[] = {
      {0, 3, 0},    {63, 2, 0},  {64, 1, 0},   {64, 3, 1},     {127, 1, 3},
      {128, 1, 0},  {128, 2, 7}, {129, 3, 0},  {4096, 1, 0},   {4096, 3, 5},
      {4159, 2, 9}, {65536, 1, 0}, {65600, 2, 15},
  };
  const Key key = counting_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", passes " << c.passes
                                    << ", misalignment " << c.misalignment);
    const Bytes data = prime_period(c.length);
    const Expected expected =
        expected_after(data, reference_keystream(key, c.passes * (c.length / 64)), c.passes);
    const KernelRun run = run_kernel(data, key, c.passes, c.misalignment);
    EXPECT_EQ(run.result, expected.checksum);
    EXPECT_EQ(run.result >> 32, 0u);
    EXPECT_TRUE(run.buffer == expected.buffer);
  }
}

TEST(ChaCha20, AgreesWithOpenSslOverTheWholeBufferAndSeveralPasses) {
  constexpr uint64_t kBufferBytes = 1048576;
  constexpr uint64_t kPasses = 3;
  const Key key = counting_key();
  const Bytes data = prime_period(kBufferBytes);
  // 3 passes over 16384 blocks need 49152 blocks of one continuous keystream.
  const Expected expected =
      expected_after(data, openssl_keystream(key, kPasses * kBufferBytes / 64), kPasses);
  const KernelRun run = run_kernel(data, key, kPasses, 1);
  EXPECT_EQ(run.result, expected.checksum);
  EXPECT_TRUE(run.buffer == expected.buffer);
}

TEST(ChaCha20, KeyIsReadWhereverItLies) {
  // One spare byte lets the same key start at offset 1, off any word boundary; a kernel that
  // needed an aligned key would fail here.
  Bytes key_block(33);
  const Key key = counting_key();
  std::copy(key.begin(), key.end(), key_block.begin() + 1);
  Bytes aligned_buffer = prime_period(256);
  Bytes shifted_buffer = aligned_buffer;
  const uint64_t aligned = sv_chacha20(aligned_buffer.data(), 256, key.data(), 1);
  const uint64_t shifted = sv_chacha20(shifted_buffer.data(), 256, key_block.data() + 1, 1);
  EXPECT_EQ(aligned, shifted);
  EXPECT_TRUE(aligned_buffer == shifted_buffer);
}

}  // namespace
