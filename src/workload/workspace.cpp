// Per-thread workspaces. Each of the g_ncores workspaces gets its own seven
// buffers and its own chase ring; the rings continue the generator's stream
// workspace after workspace, so ring i is the same on every machine that
// has more than i logical processors.
//
// Shape: the calling thread makes every memory request, in workspace order,
// and hands each ring the stream position where the one before it ends
// (every ring takes exactly kRingDraws draws, so that position is known
// without drawing). The rings of a batch are then built side by side, one
// per thread, the way dispatch runs its jobs; a ring whose thread cannot be
// created is built on the calling thread at once. Only the calling thread
// ever requests memory or ends the process, and only before the batch's
// threads start or after they are joined.
#include "workload/workspace.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "fatal.h"
#include "workload/inputs.h"

int64_t g_ncores = 1;
Workspace* g_ws = nullptr;

namespace {

constexpr std::size_t kIndexArrayBytes = RING_ENTRIES * sizeof(uint64_t);
constexpr std::size_t kWorkspaceBytes = kSieveBytes + kHashTableBytes + kCipherBytes +
                                        kSimdStateBytes + kBodiesBytes + kSortBytes + kRingBytes;
// Index arrays beyond the first may add at most a tenth of the workspaces'
// own memory to the peak.
constexpr std::size_t kExtraMemoryShare = 10;

constexpr uintptr_t kPageBytes = 4096;  // the x86-64 base page

constexpr uint64_t kRingMask = RING_ENTRIES - 1;  // RING_ENTRIES is a power of two
// How many steps ahead the shuffle draws, and the linking looks, so that
// the random entry a step touches is already on its way from memory. With
// eight rings built at once on fresh memory this cut preparation by about
// a fifth; drawing ahead without the prefetches did not.
constexpr uint64_t kShuffleLookahead = 32;
constexpr uint64_t kLinkLookahead = 32;
static_assert((kShuffleLookahead & (kShuffleLookahead - 1)) == 0, "a power of two");
static_assert(kShuffleLookahead < RING_ENTRIES && kLinkLookahead < RING_ENTRIES);

// One ring to build: where it goes, its index array, and the stream state
// its first draw follows.
struct RingJob {
  uint64_t* ring;
  uint64_t* perm;
  uint64_t stream;
};

// Requests the index array and claims the ring's stretch of the stream:
// rng_state moves on to where this ring's last draw will leave it.
RingJob plan_ring(uint64_t* ring) {
  RingJob job{ring, alloc_aligned_as<uint64_t>(kIndexArrayBytes), rng_state};
  rng_state = splitmix64_jump(rng_state, kRingDraws);
  return job;
}

void fill_identity(uint64_t* perm) {
  for (uint64_t k = 0; k < RING_ENTRIES; ++k) perm[k] = k;
}

// The partner of Sattolo step `step`, drawn early; its entry is fetched
// for writing while the steps before it run.
inline uint64_t draw_partner(uint64_t& stream, uint64_t step, const uint64_t* perm) {
  const uint64_t j = splitmix64_next(stream) % step;
  __builtin_prefetch(perm + j, 1);
  return j;
}

// Sattolo's shuffle: j is always below k, so no entry stays in place and the
// permutation is one single cycle. The draw for k = 1 is taken even though
// it can only give 0, keeping the draw count at kRingDraws. Draws are taken
// in step order, kShuffleLookahead steps ahead of the swaps; the partner of
// step k waits in slot k mod kShuffleLookahead.
void sattolo_shuffle(uint64_t* perm, uint64_t stream) {
  uint64_t partners[kShuffleLookahead];
  uint64_t next_draw = RING_ENTRIES - 1;
  for (; next_draw > RING_ENTRIES - 1 - kShuffleLookahead; --next_draw)
    partners[next_draw % kShuffleLookahead] = draw_partner(stream, next_draw, perm);
  for (uint64_t k = RING_ENTRIES - 1; k >= 1; --k) {
    const uint64_t j = partners[k % kShuffleLookahead];
    if (next_draw >= 1) {
      partners[next_draw % kShuffleLookahead] = draw_partner(stream, next_draw, perm);
      --next_draw;
    }
    std::swap(perm[k], perm[j]);
  }
}

// Entry perm[k] points at entry perm[k + 1], the last back at the first:
// following the ring walks the shuffled order. The entry written
// kLinkLookahead steps later is fetched meanwhile.
void link_ring(uint64_t* ring, const uint64_t* perm) {
  for (uint64_t k = 0; k < RING_ENTRIES; ++k) {
    __builtin_prefetch(ring + perm[(k + kLinkLookahead) & kRingMask], 1);
    const uint64_t next = perm[(k + 1) & kRingMask];
    ring[perm[k]] = reinterpret_cast<uint64_t>(ring + next);
  }
}

// A batch's index arrays are freed together, after its last ring, so the
// allocator keeps 16 MiB holes between the workspaces that later requests
// only partly fill; hands the written pages back first so the holes hold no
// memory. Only whole pages inside the array are dropped.
void drop_index_pages(uint64_t* perm) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(perm);
  const uintptr_t first = (start + kPageBytes - 1) & ~(kPageBytes - 1);
  const uintptr_t last = (start + kIndexArrayBytes) & ~(kPageBytes - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void build_ring(const RingJob& job) {
  fill_identity(job.perm);
  sattolo_shuffle(job.perm, job.stream);
  link_ring(job.ring, job.perm);
  drop_index_pages(job.perm);
}

void* ring_builder_entry(void* arg) {
  build_ring(*static_cast<const RingJob*>(arg));
  return nullptr;
}

// Builds jobs 1 .. count-1 on new threads and job 0 here, then joins.
void build_rings(RingJob* jobs, std::size_t count) {
  pthread_t threads[kMaxRingBuilders];
  std::size_t created = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (pthread_create(&threads[created], nullptr, ring_builder_entry, &jobs[i]) == 0)
      ++created;
    else
      build_ring(jobs[i]);
  }
  build_ring(jobs[0]);
  for (std::size_t k = 0; k < created; ++k) pthread_join(threads[k], nullptr);
}

// The requests of one workspace, in slot order, each pointer stored in its
// slot as soon as it exists, then the copies of the shared sources.
void allocate_workspace(Workspace* ws) {
  ws->sieve = alloc_aligned_as<uint8_t>(kSieveBytes);
  ws->hash_table = alloc_aligned_as<uint32_t>(kHashTableBytes);
  ws->cipher_buf = alloc_aligned_as<uint8_t>(kCipherBytes);
  ws->simd_state = alloc_aligned_as<uint8_t>(kSimdStateBytes);
  ws->bodies = alloc_aligned_as<Body>(kBodiesBytes);
  ws->sort_keys = alloc_aligned_as<uint32_t>(kSortBytes);
  ws->chase_ring = alloc_aligned_as<uint64_t>(kRingBytes);

  std::memcpy(ws->cipher_buf, g_cipher_src, kCipherBytes);
  std::memcpy(ws->simd_state, g_simd_src, kSimdStateBytes);
}

}  // namespace

void build_chase_ring(uint64_t* ring) {
  const RingJob job = plan_ring(ring);
  build_ring(job);
  free_aligned(job.perm);
}

void build_workspace(Workspace* ws) {
  allocate_workspace(ws);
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

std::size_t ring_builder_count(int64_t workspaces) {
  const std::size_t count = workspaces > 0 ? static_cast<std::size_t>(workspaces) : 1;
  const std::size_t within_memory_share =
      1 + count * kWorkspaceBytes / (kExtraMemoryShare * kIndexArrayBytes);
  return std::min({count, kMaxRingBuilders, within_memory_share});
}

// Batches of `builders` workspaces: each batch's requests are made in the
// order a one-by-one build makes them (its seven buffers, then its index
// array, workspace after workspace); its rings are then built together and
// its index arrays freed in workspace order.
void create_workspaces_with(std::size_t builders) {
  builders = std::clamp(builders, std::size_t{1}, kMaxRingBuilders);
  const std::size_t count = static_cast<std::size_t>(g_ncores);
  g_ws = alloc_aligned_as<Workspace>(count * sizeof(Workspace));
  for (std::size_t first = 0; first < count; first += builders) {
    const std::size_t batch = std::min(builders, count - first);
    RingJob jobs[kMaxRingBuilders];
    for (std::size_t b = 0; b < batch; ++b) {
      allocate_workspace(&g_ws[first + b]);
      jobs[b] = plan_ring(g_ws[first + b].chase_ring);
    }
    build_rings(jobs, batch);
    for (std::size_t b = 0; b < batch; ++b) free_aligned(jobs[b].perm);
  }
}

void create_workspaces() { create_workspaces_with(ring_builder_count(g_ncores)); }

void release_workspaces() {
  const std::size_t count = static_cast<std::size_t>(g_ncores);
  for (std::size_t i = 0; i < count; ++i) release_workspace(g_ws[i]);
  free_aligned(g_ws);
  g_ws = nullptr;
}
