// Per-thread workspaces: job i of every dispatch works in g_ws[i] and no
// other thread writes it. Each holds seven separately allocated buffers and
// its own pointer ring for the memory-latency test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/gravity.h"

inline constexpr uint64_t RING_ENTRIES = uint64_t{1} << 21;

inline constexpr std::size_t kSieveBytes = 2000000;
inline constexpr std::size_t kHashTableBytes = 262144;
inline constexpr std::size_t kRingBytes = RING_ENTRIES * sizeof(uint64_t);

// Seven pointers, in slot order; the order is also the allocation and
// release order.
struct Workspace {
  uint8_t* sieve;
  uint32_t* hash_table;
  uint8_t* cipher_buf;
  uint8_t* simd_state;
  Body* bodies;
  uint32_t* sort_keys;
  uint64_t* chase_ring;
};
static_assert(sizeof(Workspace) == 56);

// Logical processors online, at least 1: the number of workspaces and the
// thread count of every all-threads measurement. Set once by the run driver.
extern int64_t g_ncores;
extern Workspace* g_ws;

// Ring building is the slow part of preparation (a random walk through
// 16 MiB per workspace), so the rings are built by up to this many threads
// at once, each with its own index array.
inline constexpr std::size_t kMaxRingBuilders = 8;
// The draws one ring takes from the stream.
inline constexpr uint64_t kRingDraws = RING_ENTRIES - 1;

// Allocates g_ncores workspaces and fills them, continuing the generator's
// stream for the rings. Requires generate_inputs to have run.
void create_workspaces();
// The same with an explicit number of ring-building threads (the calling
// thread included), clamped to 1 .. kMaxRingBuilders. The result, the
// order of memory requests and the final stream state do not depend on it.
void create_workspaces_with(std::size_t builders);
// The number of ring builders for `workspaces` workspaces (one per logical
// processor): at most one per processor and kMaxRingBuilders, and few
// enough that the index arrays beyond the first stay within a tenth of the
// workspaces' own memory.
std::size_t ring_builder_count(int64_t workspaces);
// Frees each workspace's buffers (in index order, slot order within), then
// the array itself.
void release_workspaces();

// One workspace's share of create_workspaces: allocates the seven buffers in
// slot order, copies the cipher and SIMD sources and builds the ring.
void build_workspace(Workspace* ws);
// Frees one workspace's seven buffers in slot order.
void release_workspace(const Workspace& ws);
// Links `ring` (RING_ENTRIES entries) into one random cycle through all of
// its entries, each holding the address of the next, taking
// RING_ENTRIES - 1 draws from the stream. Uses a temporary index array.
void build_chase_ring(uint64_t* ring);
