// Per-thread workspaces. Each of the g_ncores workspaces gets its own seven
// buffers and its own chase ring; the rings continue the generator's stream
// workspace after workspace, so ring i is the same on every machine that
// has more than i logical processors.
#include "workload/workspace.h"

#include <cstring>
#include <utility>

#include "fatal.h"
#include "workload/inputs.h"

int64_t g_ncores = 1;
Workspace* g_ws = nullptr;

namespace {

constexpr std::size_t kIndexArrayBytes = RING_ENTRIES * sizeof(uint64_t);

uint64_t* identity_permutation() {
  uint64_t* perm = alloc_aligned_as<uint64_t>(kIndexArrayBytes);
  for (uint64_t k = 0; k < RING_ENTRIES; ++k) perm[k] = k;
  return perm;
}

// Sattolo's shuffle: j is always below k, so no entry stays in place and the
// permutation is one single cycle. The draw for k = 1 is taken even though
// it can only give 0, keeping the draw count at RING_ENTRIES - 1.
void sattolo_shuffle(uint64_t* perm) {
  for (uint64_t k = RING_ENTRIES - 1; k >= 1; --k) {
    const uint64_t j = rng_next() % k;
    std::swap(perm[k], perm[j]);
  }
}

// Entry perm[k] points at entry perm[k + 1], the last back at the first:
// following the ring walks the shuffled order.
void link_ring(uint64_t* ring, const uint64_t* perm) {
  for (uint64_t k = 0; k < RING_ENTRIES; ++k) {
    const uint64_t next = perm[(k + 1) % RING_ENTRIES];
    ring[perm[k]] = reinterpret_cast<uint64_t>(ring + next);
  }
}

}  // namespace

void build_chase_ring(uint64_t* ring) {
  uint64_t* perm = identity_permutation();
  sattolo_shuffle(perm);
  link_ring(ring, perm);
  free_aligned(perm);
}

void build_workspace(Workspace* ws) {
  // Each pointer goes into its slot as soon as it exists.
  ws->sieve = alloc_aligned_as<uint8_t>(kSieveBytes);
  ws->hash_table = alloc_aligned_as<uint32_t>(kHashTableBytes);
  ws->cipher_buf = alloc_aligned_as<uint8_t>(kCipherBytes);
  ws->simd_state = alloc_aligned_as<uint8_t>(kSimdStateBytes);
  ws->bodies = alloc_aligned_as<Body>(kBodiesBytes);
  ws->sort_keys = alloc_aligned_as<uint32_t>(kSortBytes);
  ws->chase_ring = alloc_aligned_as<uint64_t>(kRingBytes);

  std::memcpy(ws->cipher_buf, g_cipher_src, kCipherBytes);
  std::memcpy(ws->simd_state, g_simd_src, kSimdStateBytes);
  build_chase_ring(ws->chase_ring);
}

void release_workspace(const Workspace& ws) {
  free_aligned(ws.sieve);
  free_aligned(ws.hash_table);
  free_aligned(ws.cipher_buf);
  free_aligned(ws.simd_state);
  free_aligned(ws.bodies);
  free_aligned(ws.sort_keys);
  free_aligned(ws.chase_ring);
}

void create_workspaces() {
  const std::size_t count = static_cast<std::size_t>(g_ncores);
  g_ws = alloc_aligned_as<Workspace>(count * sizeof(Workspace));
  for (std::size_t i = 0; i < count; ++i) build_workspace(&g_ws[i]);
}

void release_workspaces() {
  const std::size_t count = static_cast<std::size_t>(g_ncores);
  for (std::size_t i = 0; i < count; ++i) release_workspace(g_ws[i]);
  free_aligned(g_ws);
  g_ws = nullptr;
}
