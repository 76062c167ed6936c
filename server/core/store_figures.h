// The store's reading of its figures, shared by its reads (store_reads.cpp),
// its writer and the seed tool. Every function runs on `conn` inside
// whatever transaction the caller holds; a caller that reads a group's
// buckets and then its rows holds a snapshot (begin_snapshot), so that
// the two agree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store_core.h"

// The recent uploads the migration and the seed tool make from stored
// rows: the last hour before the newest arrival, more than any replay
// window the server uses.
inline constexpr int64_t kRecentRowsMs = 60 * 60 * 1000;

// One figure_groups row.
struct GroupRow {
  int64_t id = 0;
  int64_t counted = 0;
  int64_t held = 0;
  double best = 0;
  int64_t best_id = 0;
  int64_t changes = 0;     // the writes that changed the group
  int64_t figures_at = 0;  // `changes` when median, p10 and p90 were computed
  double median = 0;
  double p10 = 0;
  double p90 = 0;
};

struct BucketRow {
  int32_t bucket = 0;
  int64_t n = 0;
};

struct ScoredRow {
  double score = 0;
  int64_t id = 0;
};

// `found` false when the group has no row.
bool read_group_row(const Store* store, DbConnection* conn, const GroupKey& key, GroupRow* out,
                    bool* found);
// The group's buckets that count any row, ascending. Cost: one row per bucket.
bool read_buckets(const Store* store, DbConnection* conn, int64_t group_id,
                  std::vector<BucketRow>* out);
// The group's counted rows in `bucket`, in no order. Cost: the rows of the
// bucket along the version's or the model's index by score; a split's
// group reads every row of its model in the bucket.
bool walk_bucket(const Store* store, DbConnection* conn, const GroupKey& key, int32_t bucket,
                 std::vector<ScoredRow>* out);
// The counted scores at `ranks` (0-based, ascending order) of a group with
// `buckets`. Cost: the buckets read, plus one walk per distinct bucket the
// ranks fall in.
bool scores_at_ranks(const Store* store, DbConnection* conn, const GroupKey& key,
                     const std::vector<BucketRow>& buckets, const std::vector<int64_t>& ranks,
                     std::vector<double>* out);
// Exact percentiles (stats.h's definition) of the group `row` is of.
bool percentiles_of(const Store* store, DbConnection* conn, const GroupKey& key,
                    const GroupRow& row, const std::vector<double>& ps, std::vector<double>* out);
// How many counted scores of the group lie below `score`, and how many equal it.
bool rank_in_group(const Store* store, DbConnection* conn, const GroupKey& key,
                   const GroupRow& row, double score, int64_t* below, int64_t* equal);
// Ends what begin_snapshot began.
bool end_snapshot(const StoreBackend& b, DbConnection* conn);
// Writes `delta` on `conn` now.
bool write_delta(const Store* store, DbConnection* conn, const FigureDelta& delta);

// A figure group's key and its summary columns as the statements list them.
GroupKey read_group_key(const StoreBackend& b, const DbCursor& cursor, int first);
void read_group_summary(const StoreBackend& b, const DbCursor& cursor, int first, GroupRow* out);
