// Workspaces and chase rings: catches a ring that is not one full cycle, entries outside their ring or pointing at themselves, rings that depend on the workspace count, the number of ring-building threads or refused threads, a broken or misplaced stream, missing source copies, extra memory requests and an unbounded builder count.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fatal.h"
#include "support/alloc_fail.h"
#include "workload/inputs.h"
#include "workload/workspace.h"
#include "workload_digest.h"

// This suite is linked with --wrap=pthread_create: every thread the ring
// builders ask for passes through here, and chosen attempts are refused.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg);

namespace {
int g_create_attempts = 0;
std::set<int> g_refused_attempts;
bool g_refuse_every_attempt = false;

void reset_thread_creation(std::set<int> refused, bool refuse_every_attempt) {
  g_create_attempts = 0;
  g_refused_attempts = std::move(refused);
  g_refuse_every_attempt = refuse_every_attempt;
}
}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
  const int attempt = g_create_attempts++;
  if (g_refuse_every_attempt || g_refused_attempts.count(attempt) != 0) return EAGAIN;
  return __real_pthread_create(thread, attr, start, arg);
}

namespace {

constexpr std::size_t kReferenceRings = 3;
constexpr std::size_t kEntryBytes = sizeof(uint64_t);
// One request for the workspace array, then per workspace its seven
// buffers and the temporary index array.
constexpr int kRequestsPerWorkspace = 8;

struct PinnedRing {
  const char* offsets_sha256;
  uint64_t state_after;
};

// Ring i as offsets from its base, and the stream state after its shuffle.
const PinnedRing kPinnedRings[kReferenceRings] = {
    {"99934b4d202793b5283e3c35d919a9729d7ccdd9c4e9d425b6f7a8e3a90d173f", 0x6b6b903de479ca32ULL},
    {"2c967de09b5799d556e550521a77a0bc59848cead97825fedf6fde862bb5e324", 0x0463ffd3e7cf4e1dULL},
    {"77f0ae94e4e197c2907ed9cfa7a8ce8a8cb3f87a9b06bbc877c9df67e22ac251", 0x9d5c6f69eb24d208ULL},
};

// Rings built one after another from the stream as the inputs leave it,
// the way workspaces 0, 1 and 2 build theirs.
class ChaseRings : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    generate_inputs();
    state_after_inputs_ = rng_state;
    for (std::size_t i = 0; i < kReferenceRings; ++i) {
      rings_[i] = static_cast<uint64_t*>(alloc_aligned(kRingBytes));
      build_chase_ring(rings_[i]);
      digests_[i] = ring_digest(rings_[i]);
      states_after_[i] = rng_state;
    }
  }
  static void TearDownTestSuite() {
    for (uint64_t* ring : rings_) free_aligned(ring);
    release_inputs();
  }

  static uint64_t state_after_inputs_;
  static uint64_t* rings_[kReferenceRings];
  static std::string digests_[kReferenceRings];
  static uint64_t states_after_[kReferenceRings];
};

uint64_t ChaseRings::state_after_inputs_;
uint64_t* ChaseRings::rings_[kReferenceRings];
std::string ChaseRings::digests_[kReferenceRings];
uint64_t ChaseRings::states_after_[kReferenceRings];

TEST_F(ChaseRings, MatchPinnedOffsetsAndStreamStates) {
  for (std::size_t i = 0; i < kReferenceRings; ++i) {
    EXPECT_EQ(digests_[i], kPinnedRings[i].offsets_sha256) << "ring " << i;
    EXPECT_EQ(states_after_[i], kPinnedRings[i].state_after) << "ring " << i;
  }
}

TEST_F(ChaseRings, PointOnlyAtOtherEntriesOfTheirOwnRing) {
  for (std::size_t i = 0; i < kReferenceRings; ++i) {
    const uint64_t* ring = rings_[i];
    const uint64_t base = reinterpret_cast<uint64_t>(ring);
    uint64_t outside = 0, misaligned = 0, self_pointing = 0;
    for (uint64_t k = 0; k < RING_ENTRIES; ++k) {
      const uint64_t offset = ring[k] - base;  // wraps huge when below base
      outside += offset >= kRingBytes;
      misaligned += offset % kEntryBytes != 0;
      self_pointing += offset == k * kEntryBytes;
    }
    EXPECT_EQ(outside, 0u) << "ring " << i;
    EXPECT_EQ(misaligned, 0u) << "ring " << i;
    EXPECT_EQ(self_pointing, 0u) << "ring " << i;
  }
}

// A first return to entry 0 after exactly RING_ENTRIES steps means every
// entry was visited once. One ring is walked: a walk costs a cache and TLB
// miss per step, and the other rings come from the same code, pinned above.
TEST_F(ChaseRings, FirstRingIsOneCycleThroughEveryEntry) {
  const uint64_t* ring = rings_[0];
  const uint64_t base = reinterpret_cast<uint64_t>(ring);
  for (uint64_t k = 0; k < RING_ENTRIES; ++k)
    ASSERT_LT(ring[k] - base, kRingBytes) << "walking would leave the ring";
  const uint64_t* entry = ring;
  uint64_t steps = 0;
  do {
    entry = reinterpret_cast<const uint64_t*>(*entry);
    ++steps;
  } while (entry != ring && steps <= RING_ENTRIES);
  EXPECT_EQ(steps, RING_ENTRIES);
}

TEST_F(ChaseRings, DifferFromEachOther) {
  EXPECT_NE(digests_[0], digests_[1]);
  EXPECT_NE(digests_[1], digests_[2]);
  EXPECT_NE(digests_[0], digests_[2]);
}

// Sattolo's shuffle and the linking rule written out again, from the same
// stream position, independently of the program's ring builder; `state`
// is left where the ring's last draw leaves it.
std::vector<uint64_t> replay_ring_offsets(uint64_t& state) {
  std::vector<uint64_t> perm(RING_ENTRIES);
  for (uint64_t k = 0; k < RING_ENTRIES; ++k) perm[k] = k;
  for (uint64_t k = RING_ENTRIES - 1; k > 0; --k) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::swap(perm[k], perm[z % k]);
  }
  std::vector<uint64_t> offsets(RING_ENTRIES);
  for (uint64_t k = 0; k + 1 < RING_ENTRIES; ++k) offsets[perm[k]] = perm[k + 1] * kEntryBytes;
  offsets[perm[RING_ENTRIES - 1]] = perm[0] * kEntryBytes;
  return offsets;
}

TEST_F(ChaseRings, FollowTheShuffledOrder) {
  uint64_t state = state_after_inputs_;
  EXPECT_TRUE(replay_ring_offsets(state) == ring_offsets(rings_[0]));
  EXPECT_EQ(state, states_after_[0]);
}

bool is_cache_aligned(const void* block) { return reinterpret_cast<uintptr_t>(block) % 64 == 0; }

// create_workspaces continues the stream from the inputs: workspace i
// holds replayed ring i whatever the workspace count, however many threads
// build the rings and whichever of them cannot be created, and the stream
// ends after the last workspace's ring. Nothing else is requested.
constexpr std::size_t kReplayedRings = 17;

class WorkspaceBuild : public testing::Test {
 protected:
  // The reference: rings 0 .. 16 replayed one after another, each drawing
  // from the stream where the one before it stopped.
  static void SetUpTestSuite() {
    generate_inputs();
    state_after_inputs_ = rng_state;
    uint64_t state = rng_state;
    for (std::size_t i = 0; i < kReplayedRings; ++i) {
      const std::vector<uint64_t> offsets = replay_ring_offsets(state);
      digests_[i] = sha256_hex(offsets.data(), offsets.size() * sizeof(uint64_t));
      states_after_[i] = state;
    }
  }
  static void TearDownTestSuite() { release_inputs(); }

  static uint64_t state_after_inputs_;
  static std::string digests_[kReplayedRings];
  static uint64_t states_after_[kReplayedRings];
};

uint64_t WorkspaceBuild::state_after_inputs_;
std::string WorkspaceBuild::digests_[kReplayedRings];
uint64_t WorkspaceBuild::states_after_[kReplayedRings];

struct BuildCase {
  int64_t workspaces;
  std::size_t builders;  // 0: as many as the program chooses
  std::set<int> refused_attempts;
  bool refuse_every_attempt;
  int expected_attempts;  // one per ring of a batch but its first
};

const BuildCase kBuildCases[] = {
    {1, 0, {}, false, 0},
    {3, 0, {}, false, 0},       // too few workspaces for a second index array
    {3, 3, {}, false, 2},
    {17, 0, {}, false, 11},     // three builders: five batches of 3, then 2
    {17, 8, {}, false, 14},     // batches of 8, 8 and 1
    {9, 4, {1, 4}, false, 6},   // one refusal in each of the first two batches
    {3, 3, {}, true, 2},        // every ring on the calling thread
};

void expect_workspace_filled(const Workspace& ws) {
  const void* slots[] = {ws.sieve, ws.hash_table, ws.cipher_buf, ws.simd_state,
                         ws.bodies, ws.sort_keys, ws.chase_ring};
  for (const void* slot : slots) EXPECT_TRUE(is_cache_aligned(slot));
  EXPECT_EQ(std::memcmp(ws.cipher_buf, g_cipher_src, kCipherBytes), 0);
  EXPECT_EQ(std::memcmp(ws.simd_state, g_simd_src, kSimdStateBytes), 0);
}

TEST_F(WorkspaceBuild, ReplayedRingsCarryThePinnedStates) {
  for (std::size_t i = 0; i < kReferenceRings; ++i)
    EXPECT_EQ(states_after_[i], kPinnedRings[i].state_after) << "ring " << i;
}

TEST_F(WorkspaceBuild, WorkspacesHoldTheReplayedRingsForAnyCountAndThreads) {
  const int64_t saved_ncores = g_ncores;
  for (const BuildCase& c : kBuildCases) {
    SCOPED_TRACE(testing::Message() << c.workspaces << " workspaces, " << c.builders
                                    << " builders");
    ASSERT_LE(static_cast<std::size_t>(c.workspaces), kReplayedRings);
    g_ncores = c.workspaces;
    rng_state = state_after_inputs_;
    reset_allocation_failures();
    reset_thread_creation(c.refused_attempts, c.refuse_every_attempt);
    if (c.builders == 0)
      create_workspaces();
    else
      create_workspaces_with(c.builders);
    EXPECT_EQ(g_create_attempts, c.expected_attempts);
    reset_thread_creation({}, false);
    EXPECT_EQ(allocations_seen(), 1 + kRequestsPerWorkspace * c.workspaces);
    EXPECT_TRUE(is_cache_aligned(g_ws));
    for (int64_t i = 0; i < c.workspaces; ++i) {
      SCOPED_TRACE(testing::Message() << "workspace " << i);
      expect_workspace_filled(g_ws[i]);
      EXPECT_EQ(ring_digest(g_ws[i].chase_ring), digests_[i]);
    }
    EXPECT_EQ(rng_state, states_after_[c.workspaces - 1]);
    release_workspaces();
    EXPECT_EQ(g_ws, nullptr);
  }
  g_ncores = saved_ncores;
}

// Whatever the processor count: at least one builder, never more than the
// workspaces or kMaxRingBuilders, and the index arrays beyond the first
// (16 MiB each) within a tenth of what the workspaces hold.
TEST(RingBuilders, StayWithinProcessorsAndTheMemoryShare) {
  constexpr std::size_t kWorkspaceBytes = 24315264;
  constexpr std::size_t kIndexArrayBytes = 16777216;
  for (int64_t workspaces = 1; workspaces <= 1024; ++workspaces) {
    const std::size_t builders = ring_builder_count(workspaces);
    const std::size_t count = static_cast<std::size_t>(workspaces);
    ASSERT_GE(builders, 1u) << workspaces;
    ASSERT_LE(builders, std::min(count, kMaxRingBuilders)) << workspaces;
    ASSERT_LE((builders - 1) * kIndexArrayBytes * 10, count * kWorkspaceBytes) << workspaces;
  }
  EXPECT_EQ(ring_builder_count(192), kMaxRingBuilders);
  EXPECT_GT(ring_builder_count(15), 1u);
}

}  // namespace
