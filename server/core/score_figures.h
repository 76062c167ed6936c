// The figures the store keeps beside the results, so that no page has to
// walk every row: score buckets, figure groups and their changes. Pure:
// the store (store_figures.cpp) writes and reads them, the seed tool and
// the migration build them with the same functions as the writer.
//
// Score buckets. A score's bucket is read off the IEEE 754 double itself:
// its exponent and the top kBucketBits bits of its significand, so that a
// binade holds 1024 buckets, each 0.049 % to 0.098 % of its scores wide
// (0.068 % on average, as floor(log2(score) * 1024) would be). Its bounds
// are themselves doubles, exact: a walk of the rows of one bucket along an
// index ordered by score finds exactly the rows the bucket counts. Every
// score <= 0 (and NaN) falls in bucket 0, below bucket_floor(1).
//
// Figure groups: the results a page shows figures of. The version (every
// model), one model of a version, and one model split by operating system,
// compiler, thread count or memory size in GiB. Each counts the counted
// (not held) results in each bucket; held results are only counted.
//
// Cells: per (version, model, operating system, compiler, threads), a count
// and a coarse histogram (16 buckets at a time, 0.78 % to 1.56 % wide),
// merged when a leaderboard combines two or more filters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "submission.h"

inline constexpr int kBucketBits = 10;   // buckets per binade: 1024
inline constexpr int kCoarseShift = 4;   // a cell's bucket holds 16 fine ones

// The bucket of `score`: 0 for scores <= 0, else at least 1.
int32_t score_bucket(double score);
// The smallest score in `bucket` (-infinity for bucket 0): bucket b holds
// the scores in [bucket_floor(b), bucket_floor(b + 1)).
double bucket_floor(int32_t bucket);
inline int32_t coarse_bucket(int32_t bucket) { return bucket >> kCoarseShift; }
inline double coarse_floor(int32_t coarse) { return bucket_floor(coarse << kCoarseShift); }

// The memory a result's host has, rounded to the nearest GiB: its group.
int64_t memory_gib(int64_t memory_mb);

// The kinds of figure groups, as the database stores them (figure_groups.kind).
enum class GroupKind : int {
  version = 0,         // every model of a version; model_key is ""
  model = 1,           // one model of a version
  model_os = 2,        // ... on one operating system (split_text)
  model_compiler = 3,  // ... built with one compiler (split_text)
  model_threads = 4,   // ... with one thread count (split_number)
  model_memory = 5,    // ... with one memory size in GiB (split_number)
};
inline constexpr std::size_t kGroupKinds = 6;

struct GroupKey {
  std::string version;
  std::string model_key;
  GroupKind kind = GroupKind::version;
  std::string split_text;    // operating system or compiler; "" otherwise
  int64_t split_number = 0;  // threads or GiB; 0 otherwise
  auto operator<=>(const GroupKey&) const = default;
};

// The fields of a stored result the figures read.
struct FigureRow {
  int64_t id = 0;  // as the database stores it (signed)
  std::string version;
  std::string model_key;
  std::string cpu;
  std::string operating_system;
  std::string compiler;
  int64_t cpu_threads = 0;
  int64_t memory_mb = 0;
  double score = 0;
};

// The figures' fields of a result `id` of `model_key` as uploaded, or as stored.
FigureRow figure_row(int64_t id, const std::string& model_key, const Submission& submission);
FigureRow figure_row(const StoredResult& result);

// The groups `row` belongs to, one of each kind.
std::array<GroupKey, kGroupKinds> groups_of(const FigureRow& row);
// The group of `kind` that `row` belongs to.
GroupKey group_of(const FigureRow& row, GroupKind kind);

struct CellKey {
  std::string version;
  std::string model_key;
  std::string operating_system;
  std::string compiler;
  int64_t cpu_threads = 0;
  auto operator<=>(const CellKey&) const = default;
};
CellKey cell_of(const FigureRow& row);

// The display name's inputs: per (version, model), the results carrying
// each CPU text once its clock is removed (cpu_model.h without_clock).
struct NameKey {
  std::string version;
  std::string model_key;
  std::string name;
  auto operator<=>(const NameKey&) const = default;
};

// The leaderboard's filter choices: a version's counted results per
// operating system, compiler and thread count (kinds model_os,
// model_compiler and model_threads, summed over the models).
struct FacetKey {
  std::string version;
  GroupKind kind = GroupKind::model_os;
  std::string split_text;
  int64_t split_number = 0;
  auto operator<=>(const FacetKey&) const = default;
};

// What one group's counts change by. `best` and `best_id` are the highest
// counted (score, id) added, compared as a pair; best_id 0 when none was.
struct GroupChange {
  int64_t counted = 0;
  int64_t held = 0;
  double best = 0;
  int64_t best_id = 0;
};

struct CountChange {
  int64_t counted = 0;
  int64_t held = 0;
};

// Everything a set of writes changes in the figures, summed by key, so that
// a batch writes each key once however many of its rows share it. Its size
// grows with the keys it touches (groups x buckets), never with the rows.
struct FigureDelta {
  std::map<GroupKey, std::size_t> group_at;  // index into `groups`
  std::vector<GroupChange> groups;
  // (group index << 32 | bucket) -> change of the bucket's count.
  std::unordered_map<uint64_t, int64_t> buckets;
  std::map<CellKey, std::size_t> cell_at;
  std::vector<CountChange> cells;
  std::unordered_map<uint64_t, int64_t> cell_buckets;  // (cell index << 32 | coarse)
  std::map<NameKey, CountChange> names;
  std::map<FacetKey, int64_t> facets;
};

// A row stored (counted, or held).
void add_row(FigureDelta* delta, const FigureRow& row, bool held);
// A row removed: what add_row added, taken away. A removed counted row may
// have been its groups' best: the store looks again (store_figures.cpp).
void remove_row(FigureDelta* delta, const FigureRow& row, bool held);
// A held row released: counted from now on.
void release_row(FigureDelta* delta, const FigureRow& row);
// A counted row held back: only counted as held from now on. It may have
// been its groups' best, as a removed one.
void hold_row(FigureDelta* delta, const FigureRow& row);
bool delta_empty(const FigureDelta& delta);
// Keys held: what a writer that accumulates many rows flushes by.
std::size_t delta_keys(const FigureDelta& delta);
// The groups the delta changes, in key order.
std::vector<GroupKey> changed_groups(const FigureDelta& delta);

// Where a percentile stands among `count` ascending values (count > 0),
// as the pages define it (stats.h): between the values at ranks `below`
// and `above` (0-based), `fraction` of the way.
struct PercentilePlace {
  int64_t below = 0;
  int64_t above = 0;
  double fraction = 0;
};
PercentilePlace percentile_place(int64_t count, double p);
// The percentile from the two values at its place.
double percentile_between(double low, double high, double fraction);
// The percentile rank of a score with `below` values under it and `equal`
// values equal to it among `count`: 100 * (below + equal / 2) / count; 0
// when count is 0.
double rank_percent(int64_t below, int64_t equal, int64_t count);

// A coarse bucket's count, as merged cells give it.
struct CoarseCount {
  int32_t coarse = 0;
  int64_t n = 0;
};
// The bound on a percentile that coarse counts allow: the exact figure lies
// in [low, high), the floors and the ceilings of its two ranks' coarse
// buckets weighed as the percentile weighs the ranks: one bucket wide when
// the figure is one rank's value or its ranks share a bucket, at most two. `ascending` sorted by coarse, counts summing to `count`
// (> 0).
struct PercentileBound {
  double low = 0;
  double high = 0;
};
PercentileBound bounded_percentile(const std::vector<CoarseCount>& ascending, int64_t count,
                                   double p);
