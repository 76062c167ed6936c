// Releasing workspaces and input sets: catches a buffer freed twice, leaked, or freed out of slot, workspace or set order, and an index array kept after its ring is linked.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "workload/inputs.h"
#include "workload/workspace.h"

// This suite is linked with --wrap=free: every release passes through here
// and, while recording, is noted in order.
extern "C" void __real_free(void* block);

namespace {

constexpr std::size_t kMaxRecorded = 256;
bool g_recording = false;
void* g_freed[kMaxRecorded];
std::size_t g_freed_count = 0;

void start_recording() {
  g_freed_count = 0;
  g_recording = true;
}

std::vector<void*> stop_recording() {
  g_recording = false;
  return std::vector<void*>(g_freed, g_freed + g_freed_count);
}

}  // namespace

extern "C" void __wrap_free(void* block) {
  if (g_recording && g_freed_count < kMaxRecorded) g_freed[g_freed_count++] = block;
  __real_free(block);
}

namespace {

constexpr std::size_t kSlots = 7;

std::vector<void*> slots_of(const Workspace& ws) {
  return {ws.sieve, ws.hash_table, ws.cipher_buf, ws.simd_state,
          ws.bodies, ws.sort_keys, ws.chase_ring};
}

TEST(Release, FreesEveryBufferOnceInSlotThenWorkspaceOrder) {
  const int64_t saved_ncores = g_ncores;
  generate_inputs();
  // Nine workspaces get two ring builders: index arrays are then freed a
  // batch at a time.
  for (const int64_t ncores : {int64_t{1}, int64_t{2}, int64_t{9}}) {
    SCOPED_TRACE(testing::Message() << "ncores " << ncores);
    g_ncores = ncores;
    start_recording();
    create_workspaces();
    const std::vector<void*> freed_while_building = stop_recording();

    std::vector<void*> expected;
    for (int64_t i = 0; i < ncores; ++i) {
      const std::vector<void*> slots = slots_of(g_ws[i]);
      expected.insert(expected.end(), slots.begin(), slots.end());
    }
    // Building frees exactly one temporary index array per workspace, and
    // never a buffer kept by that workspace or one before it (a later
    // workspace may reuse the freed block).
    ASSERT_EQ(freed_while_building.size(), static_cast<std::size_t>(ncores));
    for (std::size_t i = 0; i < freed_while_building.size(); ++i)
      for (std::size_t k = 0; k < (i + 1) * kSlots; ++k)
        EXPECT_NE(freed_while_building[i], expected[k]) << "workspace " << i;

    expected.push_back(g_ws);
    start_recording();
    release_workspaces();
    EXPECT_EQ(stop_recording(), expected);
  }
  g_ncores = saved_ncores;

  const std::vector<void*> sets = {g_corpus, g_cipher_src, g_simd_src, g_bodies_src, g_sort_src};
  start_recording();
  release_inputs();
  EXPECT_EQ(stop_recording(), sets);
}

}  // namespace
