// Score buckets, figure groups and the changes a write makes to them.

#include "score_figures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "cpu_model.h"

namespace {

// The significand bits below a bucket's: 52 in a double, kBucketBits kept.
constexpr int kDroppedBits = 52 - kBucketBits;
constexpr int64_t kMbPerGib = 1024;

// Packs the item into the high half and the bucket into the low: item 3, bucket 5 gives 3 << 32 |
// 5. The cast to uint32_t keeps sign bits out of the item's half.
uint64_t delta_index(std::size_t item, int32_t bucket) {
  return static_cast<uint64_t>(item) << 32 | static_cast<uint32_t>(bucket);
}

// Finds the key's change or appends a zeroed one. The map takes the vector's size as the index
// before the append, so the two must grow together. The reference holds only until the same vector
// grows again.
template <typename Key, typename Change>
Change& change_of(std::map<Key, std::size_t>* at, std::vector<Change>* changes, const Key& key,
                  std::size_t* index) {
  const auto [it, added] = at->emplace(key, changes->size());
  if (added) changes->emplace_back();
  *index = it->second;
  return (*changes)[it->second];
}

// Adds `sign` (+1 or -1) of one row to the delta: counted rows in the
// buckets too, held ones only in the counts.
void count_row(FigureDelta* d, const FigureRow& row, bool held, int64_t sign) {
  const int32_t bucket = score_bucket(row.score);
  for (const GroupKey& key : groups_of(row)) {
    std::size_t index = 0;
    GroupChange& g = change_of(&d->group_at, &d->groups, key, &index);
    if (held) {
      g.held += sign;
      continue;
    }
    g.counted += sign;
    d->buckets[delta_index(index, bucket)] += sign;
    // best_id 0 means no row was added yet, so a first score of 0 or less still replaces the
    // initial best of 0.
    const bool beats = g.best_id == 0 || row.score > g.best ||
                       (row.score == g.best && row.id > g.best_id);
    // Only additions move the best: the delta keeps no runner-up to fall back on when a row is
    // taken away.
    if (sign > 0 && beats) {
      g.best = row.score;
      g.best_id = row.id;
    }
  }
  std::size_t cell = 0;
  CountChange& c = change_of(&d->cell_at, &d->cells, cell_of(row), &cell);
  (held ? c.held : c.counted) += sign;
  if (!held) d->cell_buckets[delta_index(cell, coarse_bucket(bucket))] += sign;
  CountChange& name = d->names[{row.version, row.model_key, without_clock(row.cpu)}];
  (held ? name.held : name.counted) += sign;
  // Facets hold counted results alone, so a held row stops here.
  if (held) return;
  for (GroupKind kind : {GroupKind::model_os, GroupKind::model_compiler, GroupKind::model_threads}) {
    // The facet borrows only the group's split fields and drops its model_key, which sums the
    // facet over models.
    const GroupKey g = group_of(row, kind);
    d->facets[{row.version, kind, g.split_text, g.split_number}] += sign;
  }
}

}  // namespace

int32_t score_bucket(double score) {
  // Negated rather than written as score <= 0, so that NaN, which fails every comparison, lands in
  // bucket 0 too.
  if (!(score > 0)) return 0;
  // Positive doubles order as their bit patterns do, so the shifted bits ascend with the score:
  // 1.0 gives 1023 * 1024 = 1047552, and 1.5 gives 512 more.
  const uint64_t bits = std::bit_cast<uint64_t>(score) >> kDroppedBits;
  // Positive scores below the first bucket's floor (the smallest
  // subnormals) share bucket 0 with the rest below it.
  return static_cast<int32_t>(bits);
}

double bucket_floor(int32_t bucket) {
  if (bucket <= 0) return -std::numeric_limits<double>::infinity();
  const uint64_t bits = static_cast<uint64_t>(bucket) << kDroppedBits;
  // Past the largest finite scores' buckets: infinity, never a NaN pattern.
  constexpr uint64_t kInfinityBits = 0x7ff0000000000000ull;
  // The last finite bucket is 2096127, so its ceiling, the floor of 2096128, comes out as
  // infinity.
  if (bits >= kInfinityBits) return std::numeric_limits<double>::infinity();
  return std::bit_cast<double>(bits);
}

// Adding half a GiB before the integer division rounds to nearest: 15872 MB gives 16384 / 1024 =
// 16, while 15871 MB gives 15.
int64_t memory_gib(int64_t memory_mb) { return (memory_mb + kMbPerGib / 2) / kMbPerGib; }

FigureRow figure_row(int64_t id, const std::string& model_key, const Submission& s) {
  FigureRow row;
  row.id = id;
  row.version = s.sarvolin_version;
  row.model_key = model_key;
  row.cpu = s.cpu;
  row.operating_system = s.operating_system;
  row.compiler = s.compiler;
  row.cpu_threads = s.cpu_threads;
  row.memory_mb = s.memory_mb;
  row.score = s.score;
  return row;
}

FigureRow figure_row(const StoredResult& r) {
  return figure_row(static_cast<int64_t>(r.id), r.model_key, r.submission);
}

GroupKey group_of(const FigureRow& row, GroupKind kind) {
  GroupKey key;
  key.version = row.version;
  key.kind = kind;
  // Returning before model_key is set lets all models of a version share one key.
  if (kind == GroupKind::version) return key;
  key.model_key = row.model_key;
  switch (kind) {
    case GroupKind::model_os:
      key.split_text = row.operating_system;
      break;
    case GroupKind::model_compiler:
      key.split_text = row.compiler;
      break;
    case GroupKind::model_threads:
      key.split_number = row.cpu_threads;
      break;
    case GroupKind::model_memory:
      key.split_number = memory_gib(row.memory_mb);
      break;
    case GroupKind::version:
    case GroupKind::model:
      break;
  }
  return key;
}

std::array<GroupKey, kGroupKinds> groups_of(const FigureRow& row) {
  std::array<GroupKey, kGroupKinds> keys;
  // Casting the index needs GroupKind's values to run from 0 to kGroupKinds - 1 without gaps; a
  // new kind must extend the count and the switch in group_of.
  for (std::size_t k = 0; k < kGroupKinds; ++k) keys[k] = group_of(row, static_cast<GroupKind>(k));
  return keys;
}

CellKey cell_of(const FigureRow& row) {
  return {row.version, row.model_key, row.operating_system, row.compiler, row.cpu_threads};
}

void add_row(FigureDelta* delta, const FigureRow& row, bool held) {
  count_row(delta, row, held, +1);
}

void remove_row(FigureDelta* delta, const FigureRow& row, bool held) {
  count_row(delta, row, held, -1);
}

// Both steps touch the same keys, so the counts move from held to counted, and the second step may
// raise the groups' best.
void release_row(FigureDelta* delta, const FigureRow& row) {
  count_row(delta, row, true, -1);
  count_row(delta, row, false, +1);
}

void hold_row(FigureDelta* delta, const FigureRow& row) {
  count_row(delta, row, false, -1);
  count_row(delta, row, true, +1);
}

// Each counted row enters its groups in group_at, whichever way it is counted, so this map alone
// decides. Changes that cancel to zero keep their keys: a row added and then removed leaves the
// delta non-empty.
bool delta_empty(const FigureDelta& delta) { return delta.group_at.empty(); }

std::size_t delta_keys(const FigureDelta& d) {
  // The groups and cells vectors are left out because each of their entries already has its key in
  // group_at or cell_at.
  return d.group_at.size() + d.buckets.size() + d.cell_at.size() + d.cell_buckets.size() +
         d.names.size() + d.facets.size();
}

std::vector<GroupKey> changed_groups(const FigureDelta& delta) {
  std::vector<GroupKey> keys;
  keys.reserve(delta.group_at.size());
  for (const auto& entry : delta.group_at) keys.push_back(entry.first);
  return keys;
}

PercentilePlace percentile_place(int64_t count, double p) {
  // For 5 values and p = 90 the position is 4 * 90 / 100 = 3.6: ranks 3 and 4, fraction 0.6.
  const double position =
      static_cast<double>(count - 1) * std::clamp(p, 0.0, 100.0) / 100.0;
  PercentilePlace place;
  place.below = static_cast<int64_t>(std::floor(position));
  // At p = 100, or with a single value, below is already the last rank, and the cap keeps above
  // from passing it.
  place.above = std::min(place.below + 1, count - 1);
  place.fraction = position - static_cast<double>(place.below);
  return place;
}

double percentile_between(double low, double high, double fraction) {
  return low + (high - low) * fraction;
}

double rank_percent(int64_t below, int64_t equal, int64_t count) {
  if (count <= 0) return 0;
  // Half of the ties count as below: 3 below and 2 equal among 10 give 100 * (3 + 1) / 10 = 40.
  return 100.0 * (static_cast<double>(below) + static_cast<double>(equal) / 2.0) /
         static_cast<double>(count);
}

PercentileBound bounded_percentile(const std::vector<CoarseCount>& ascending, int64_t count,
                                   double p) {
  const PercentilePlace place = percentile_place(count, p);
  // The percentile is its two ranks' values weighed by the fraction, each
  // value somewhere in its coarse bucket: so is the figure between the
  // buckets' floors weighed alike, and their ceilings.
  double below_low = 0, below_high = 0, above_low = 0, above_high = 0;
  int64_t seen = 0;
  for (const CoarseCount& c : ascending) {
    // This bucket covers ranks seen to next - 1. With counts 3 and 2 and p = 60, the position 2.4
    // puts rank 2 in the first bucket and rank 3 in the second.
    const int64_t next = seen + c.n;
    if (place.below >= seen && place.below < next) {
      below_low = coarse_floor(c.coarse);
      below_high = coarse_floor(c.coarse + 1);
    }
    // No lower check is needed: the loop ends at the first bucket that reaches above, and below,
    // never the larger rank, has been placed by then.
    if (place.above < next) {
      above_low = coarse_floor(c.coarse);
      above_high = coarse_floor(c.coarse + 1);
      break;
    }
    seen = next;
  }
  PercentileBound bound;
  // Coarse bucket 0 has a floor of -infinity, and interpolating from it would give NaN, so the low
  // bound stays -infinity.
  bound.low = std::isinf(below_low) ? below_low
                                    : percentile_between(below_low, above_low, place.fraction);
  bound.high = percentile_between(below_high, above_high, place.fraction);
  return bound;
}
