// The adapters: each turns n iterations into the right kernel calls on one
// Workspace, copying its input in where the kernel works in place. Catches
// a wrong step count, a lost sum or XOR, a missing or extra copy, and a
// restored cipher buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/chacha20.h"
#include "kernels/gravity.h"
#include "kernels/lz77.h"
#include "kernels/mixing.h"
#include "kernels/sieve_sort_chase.h"
#include "kernels/simd.h"
#include "measure/catalogue.h"
#include "workload/inputs.h"
#include "workload/workspace.h"

// Counts the large copies the code under test makes, by size.
namespace {
std::size_t g_count_copies_of = 0;
int g_copies = 0;
}  // namespace

extern "C" void* __real_memcpy(void* to, const void* from, std::size_t bytes);
extern "C" void* __wrap_memcpy(void* to, const void* from, std::size_t bytes) {
  if (bytes == g_count_copies_of) ++g_copies;
  return __real_memcpy(to, from, bytes);
}

namespace {

class AdaptersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_ncores = 1;
    generate_inputs();
    create_workspaces();
  }
  static void TearDownTestSuite() {
    release_workspaces();
    release_inputs();
  }
  void SetUp() override {
    g_count_copies_of = 0;
    g_copies = 0;
  }
  Workspace* ws() const { return &g_ws[0]; }
};

}  // namespace

TEST_F(AdaptersTest, MixingAdaptersRun100000StepsPerIteration) {
  EXPECT_EQ(run_int(1, nullptr), 0x33e4f82706eca4adu);
  EXPECT_EQ(run_int(3, nullptr), sv_int_math(300000));
  EXPECT_EQ(run_fp(2, nullptr), sv_fp_math(200000));
  EXPECT_EQ(run_simd(2, ws()), sv_simd(200000, g_simd_src));
}

TEST_F(AdaptersTest, PrimesAndCompressionSumTheirCalls) {
  EXPECT_EQ(run_primes(3, ws()), 3u * 148933);
  const uint64_t one_pass = sv_compress(g_corpus, kCorpusBytes, ws()->hash_table);
  EXPECT_EQ(run_compress(2, ws()), 2 * one_pass);
}

TEST_F(AdaptersTest, SortingRefillsTheKeysBeforeEveryIterationAndXorsTheResults) {
  std::vector<uint32_t> keys(g_sort_src, g_sort_src + kSortKeyCount);
  const uint64_t one_sort = sv_sort(keys.data(), keys.size());
  std::memset(ws()->sort_keys, 0xa5, kSortBytes);  // whatever was left there must not matter
  g_count_copies_of = kSortBytes;
  EXPECT_EQ(run_sort(1, ws()), one_sort);
  EXPECT_EQ(run_sort(2, ws()), 0u) << "two equal results XOR to zero";
  EXPECT_EQ(run_sort(3, ws()), one_sort);
  EXPECT_EQ(g_copies, 1 + 2 + 3) << "one fresh copy of the keys per iteration";
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), ws()->sort_keys));
}

TEST_F(AdaptersTest, SimdAndPhysicsCopyTheirInputsInOnEveryCall) {
  const uint64_t simd = sv_simd(100000, g_simd_src);
  std::vector<Body> bodies(g_bodies_src, g_bodies_src + kBodyCount);
  const uint64_t physics = sv_physics(bodies.data(), kBodyCount, 1);
  for (int call = 0; call < 2; ++call) {
    std::memset(ws()->simd_state, 0x5a, kSimdStateBytes);
    std::memset(ws()->bodies, 0x3c, kBodiesBytes);
    EXPECT_EQ(run_simd(1, ws()), simd) << "call " << call;
    EXPECT_EQ(run_physics(1, ws()), physics) << "call " << call;
  }
  EXPECT_EQ(std::memcmp(ws()->simd_state, g_simd_src, kSimdStateBytes), 0);
  EXPECT_EQ(std::memcmp(ws()->bodies, bodies.data(), kBodiesBytes), 0)
      << "the bodies stay where the kernel left them";
}

TEST_F(AdaptersTest, EncryptionNeverRestoresTheBufferYetRepeatsItsChecksum) {
  ASSERT_EQ(std::memcmp(ws()->cipher_buf, g_cipher_src, kCipherBytes), 0);
  const uint64_t first = run_crypto(1, ws());
  EXPECT_NE(std::memcmp(ws()->cipher_buf, g_cipher_src, kCipherBytes), 0);
  // Every call starts at block 0, so a second one-pass call applies the same
  // keystream again: only a buffer that was not restored comes back to the
  // source.
  EXPECT_EQ(run_crypto(1, ws()), first);
  EXPECT_EQ(std::memcmp(ws()->cipher_buf, g_cipher_src, kCipherBytes), 0);
  EXPECT_EQ(run_crypto(3, ws()), sv_chacha20(std::vector<uint8_t>(kCipherBytes).data(),
                                             kCipherBytes, g_key, 3));
}

TEST_F(AdaptersTest, MemoryLatencyFollowsAMillionLoadsPerIteration) {
  EXPECT_EQ(run_chase(1, ws()), sv_chase(ws()->chase_ring, 1000000));
  EXPECT_EQ(run_chase(3, ws()), sv_chase(ws()->chase_ring, 3000000));
  EXPECT_NE(run_chase(1, ws()), run_chase(2, ws()));
}
