// The store's reads of its figures (store.h states each one's cost), on
// pooled connections, each in one snapshot.

#include "store_reads.h"

#include <algorithm>
#include <unordered_map>

#include "store_figures.h"

namespace {

// `work` inside one snapshot on a pooled connection.
template <typename Work>
StoreStatus in_snapshot(Store* st, Work work) {
  const StoreBackend& b = *st->backend;
  return with_connection(st, [&](DbConnection* c) {
    // A failed begin has nothing to undo, so it returns at once. A failure inside the work rolls
    // back first, so that the connection does not go back to the pool with a transaction still
    // open.
    if (!b.begin_snapshot(c)) return false;
    if (!work(c)) {
      b.rollback(c);
      return false;
    }
    return end_snapshot(b, c);
  });
}

GroupSummary summary_of(const GroupKey& key, const GroupRow& row) {
  GroupSummary s;
  s.key = key;
  s.counted = row.counted;
  s.held = row.held;
  s.best = row.best;
  s.best_id = static_cast<uint64_t>(row.best_id);
  s.median = row.median;
  s.p10 = row.p10;
  s.p90 = row.p90;
  // The figures are fresh only when they were computed at the group's latest change count: with
  // figures_at 41 and changes 42 the summary still carries its median, p10 and p90, but with fresh
  // false, so a caller can tell that they lag.
  s.fresh = row.figures_at == row.changes;
  return s;
}

// Reads the group's row first, in the snapshot; not_found without one.
template <typename Work>
StoreStatus with_group(Store* st, const GroupKey& key, Work work) {
  // Kept outside the lambda because a missing group is not a failed read: the lambda then returns
  // true, the snapshot ends in the ordinary way, and only found_or_not turns the outcome into
  // not_found.
  bool found = false;
  const StoreStatus status = in_snapshot(st, [&](DbConnection* c) {
    GroupRow row;
    if (!read_group_row(st, c, key, &row, &found)) return false;
    // The work runs only when there is a row, and on the same connection, so whatever it reads
    // next comes from the snapshot that the row came from.
    return !found || work(c, row);
  });
  return found_or_not(status, found);
}

}  // namespace

// Runs without in_snapshot, since the one row holds the whole summary and nothing else has to
// agree with it. When the group is missing, out is left as the caller passed it.
StoreStatus store_group(Store* st, const GroupKey& key, GroupSummary* out) {
  bool found = false;
  const StoreStatus status = with_connection(st, [&](DbConnection* c) {
    GroupRow row;
    if (!read_group_row(st, c, key, &row, &found)) return false;
    if (found) *out = summary_of(key, row);
    return true;
  });
  return found_or_not(status, found);
}

namespace {

// The groups a figure_groups_key read of `slot` with `p` finds.
StoreStatus read_groups(Store* st, StoreSql slot, const DbParams& p,
                        std::vector<GroupSummary>* out) {
  const StoreBackend& b = *st->backend;
  return with_connection(st, [&](DbConnection* c) {
    out->clear();
    return query_rows(b, c, slot, sql_of(st, slot), p, [&](const DbCursor& cur) {
      GroupRow row;
      // The summary columns start at 5, after the key's, which start at 0. Each statement passed
      // here must select in that layout, or counts and key parts would be read from the wrong
      // columns.
      read_group_summary(b, cur, 5, &row);
      out->push_back(summary_of(read_group_key(b, cur, 0), row));
    });
  });
}

}  // namespace

StoreStatus store_groups(Store* st, const std::string& version, GroupKind kind,
                         const std::string& model_key, std::vector<GroupSummary>* out) {
  // Groups of these two kinds are not looked up within one model, so model_key is ignored for
  // them.
  const bool of_version = kind == GroupKind::version || kind == GroupKind::model;
  DbParams p;
  // Parameters are bound by position: model_groups takes the model key, the kind and the version,
  // while groups_of_kind takes just the last two. The test here and the choice of slot below have
  // to stay in step.
  if (!of_version) p.text(model_key);
  // The enum's number is what the statements compare with stored rows, so renumbering GroupKind
  // would make existing rows match the wrong kind.
  p.integer(static_cast<int64_t>(kind));
  p.text(version);
  return read_groups(st, of_version ? StoreSql::groups_of_kind : StoreSql::model_groups, p, out);
}

// Unlike store_groups, this takes no model key for any kind, so one read returns the kind's groups
// whichever model they belong to.
StoreStatus store_kind_groups(Store* st, const std::string& version, GroupKind kind,
                              std::vector<GroupSummary>* out) {
  DbParams p;
  p.integer(static_cast<int64_t>(kind));
  p.text(version);
  return read_groups(st, StoreSql::groups_of_kind, p, out);
}

StoreStatus store_split_groups(Store* st, const std::string& version, GroupKind kind,
                               const std::string& split_text, int64_t split_number,
                               std::vector<GroupSummary>* out) {
  DbParams p;
  p.integer(static_cast<int64_t>(kind));
  p.text(version);
  // Both halves of the split value are bound, the text as raw bytes and the number as an integer,
  // whichever of them the kind uses.
  p.bytes(split_text);
  p.integer(split_number);
  return read_groups(st, StoreSql::split_groups, p, out);
}

StoreStatus store_percentiles(Store* st, const GroupKey& key, const std::vector<double>& ps,
                              std::vector<double>* out) {
  return with_group(st, key, [&](DbConnection* c, const GroupRow& row) {
    return percentiles_of(st, c, key, row, ps, out);
  });
}

StoreStatus store_scores_at(Store* st, const GroupKey& key, const std::vector<int64_t>& ranks,
                            std::vector<double>* out) {
  return with_group(st, key, [&](DbConnection* c, const GroupRow& row) {
    // The buckets and the scores picked by rank must describe the same set of results. Read
    // outside one snapshot, a result added in between would shift the ranks against the bucket
    // counts.
    std::vector<BucketRow> buckets;
    return read_buckets(st, c, row.id, &buckets) &&
           scores_at_ranks(st, c, key, buckets, ranks, out);
  });
}

StoreStatus store_rank(Store* st, const GroupKey& key, double score, ScoreRank* out) {
  return with_group(st, key, [&](DbConnection* c, const GroupRow& row) {
    // The total comes from the group's row and the other two counts from rank_in_group. Sharing
    // the snapshot keeps them consistent, so a share such as below / count can be worked out from
    // them.
    out->count = row.counted;
    return rank_in_group(st, c, key, row, score, &out->below, &out->equal);
  });
}

StoreStatus store_histogram(Store* st, const GroupKey& key, int shift,
                            std::vector<BucketCount>* out) {
  // Bounds the shift, since shifting by a negative amount or by the width of the type is
  // undefined. A shift of 0 leaves the buckets unmerged.
  const int s = std::clamp(shift, 0, 16);
  return with_group(st, key, [&](DbConnection* c, const GroupRow& row) {
    std::vector<BucketRow> buckets;
    if (!read_buckets(st, c, row.id, &buckets)) return false;
    out->clear();
    for (const BucketRow& bucket : buckets) {
      // Drops the low s bits, so 2^s neighbouring buckets share one number. With s = 2, buckets 4,
      // 5 and 7 give 1 and bucket 9 gives 2: the first entry runs from bucket_floor(4) to
      // bucket_floor(8) with three buckets' counts, the next from bucket_floor(8) to
      // bucket_floor(12).
      const int32_t merged = bucket.bucket >> s;
      // Only the last entry is compared, so the buckets must arrive in ascending order; otherwise
      // one range would appear twice. A range without buckets gets no entry, so callers must
      // expect gaps.
      if (out->empty() || out->back().low != bucket_floor(merged << s))
        out->push_back({bucket_floor(merged << s), bucket_floor((merged + 1) << s), 0});
      out->back().n += bucket.n;
    }
    return true;
  });
}

StoreStatus store_cells(Store* st, const CellFilter& filter, std::vector<MergedCells>* out) {
  const StoreBackend& b = *st->backend;
  const CellsSql q = cells_sql(b, filter);
  // Two statements fill one answer, so they share a snapshot: the first makes an entry for each
  // model with its totals, the second adds that model's buckets.
  return in_snapshot(st, [&](DbConnection* c) {
    out->clear();
    std::unordered_map<std::string, std::size_t> at;
    if (!query_rows(b, c, StoreSql::count, q.counts, q.params, [&](const DbCursor& cur) {
          // Remembers each model's position rather than a pointer, because push_back may move the
          // entries as the vector grows.
          at.emplace(b.bytes(cur, 0), out->size());
          out->push_back({b.bytes(cur, 0), b.integer(cur, 1), b.integer(cur, 2), {}});
        }))
      return false;
    // Ascending by bucket within each model, whatever order the models come in.
    return query_rows(b, c, StoreSql::count, q.buckets, q.params, [&](const DbCursor& cur) {
      const auto found = at.find(b.bytes(cur, 0));
      const int64_t n = b.integer(cur, 2);
      // Sums of zero are left out, so coarse lists occupied buckets only. A model without any
      // keeps its entry with an empty list.
      if (found != at.end() && n != 0)
        (*out)[found->second].coarse.push_back({static_cast<int32_t>(b.integer(cur, 1)), n});
    });
  });
}

StoreStatus store_cells_best(Store* st, const CellFilter& filter, double from,
                             GroupSummary* out) {
  const StoreBackend& b = *st->backend;
  const BestSql q = cells_best_sql(b, filter, from);
  bool found = false;
  const StoreStatus status = with_connection(st, [&](DbConnection* c) {
    // Reset on entry, so that the answer depends on this run of the lambda alone.
    found = false;
    return query_rows(b, c, StoreSql::count, q.sql, q.params, [&](const DbCursor& cur) {
      // Only best and best_id are written; the key, counts and percentiles in out stay as the
      // caller left them.
      out->best = b.real(cur, 0);
      // SQL integers are signed, so an id above INT64_MAX is read as a negative number; the cast
      // restores it, as -1 becomes 2^64 - 1.
      out->best_id = static_cast<uint64_t>(b.integer(cur, 1));
      found = true;
    });
  });
  return found_or_not(status, found);
}

StoreStatus store_versions(Store* st, std::vector<VersionTotals>* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.integer(static_cast<int64_t>(GroupKind::version));
  return with_connection(st, [&](DbConnection* c) {
    out->clear();
    return query_rows(b, c, StoreSql::versions, sql_of(st, StoreSql::versions), p,
                      [&](const DbCursor& cur) {
                        out->push_back({b.bytes(cur, 0), b.integer(cur, 1), b.integer(cur, 2)});
                      });
  });
}

StoreStatus store_change_mark(Store* st, int64_t* mark) {
  const StoreBackend& b = *st->backend;
  return with_connection(st, [&](DbConnection* c) {
    *mark = 0;
    // The mark stays 0 when the statement returns no row, and the call still succeeds.
    return query_rows(b, c, StoreSql::change_mark, sql_of(st, StoreSql::change_mark), DbParams{},
                      [&](const DbCursor& cur) { *mark = b.integer(cur, 0); });
  });
}

StoreStatus store_facets(Store* st, const std::string& version, std::vector<Facet>* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.text(version);
  return with_connection(st, [&](DbConnection* c) {
    out->clear();
    return query_rows(b, c, StoreSql::facets, sql_of(st, StoreSql::facets), p,
                      [&](const DbCursor& cur) {
                        out->push_back({static_cast<GroupKind>(b.integer(cur, 0)),
                                        b.bytes(cur, 1), b.integer(cur, 2), b.integer(cur, 3)});
                      });
  });
}

StoreStatus store_names(Store* st, const std::string& version, const std::string& model_key,
                        std::vector<CpuName>* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.text(version);
  p.text(model_key);
  return with_connection(st, [&](DbConnection* c) {
    out->clear();
    return query_rows(b, c, StoreSql::names, sql_of(st, StoreSql::names), p,
                      [&](const DbCursor& cur) {
                        out->push_back({b.bytes(cur, 0), b.integer(cur, 1), b.integer(cur, 2)});
                      });
  });
}

// One read for all of a version's models, where store_names does one model. The model key comes
// first in each row, which moves the name and its counts one column to the right.
StoreStatus store_version_names(Store* st, const std::string& version,
                                std::vector<ModelCpuName>* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.text(version);
  return with_connection(st, [&](DbConnection* c) {
    out->clear();
    return query_rows(b, c, StoreSql::version_names, sql_of(st, StoreSql::version_names), p,
                      [&](const DbCursor& cur) {
                        out->push_back({b.bytes(cur, 0),
                                        {b.bytes(cur, 1), b.integer(cur, 2), b.integer(cur, 3)}});
                      });
  });
}

StoreStatus store_refresh_figures(Store* st) {
  return with_connection(st, [&](DbConnection* c) {
    // Every stale group at once (the seed tool's, the tests'): as long as
    // it takes, each statement within the server's timeout.
    c->deadline = {};
    // PostgreSQL's await_answer takes the zero deadline as no limit and returns at once, leaving
    // PQgetResult to block until the server replies.
    return refresh_groups(st, c, {}, true);
  });
}

namespace {

// The filter's operating system, compiler and thread count, as terms of a
// WHERE that the cells and the results both name so.
void add_split_filters(const CellFilter& filter, std::string* where, DbParams* params) {
  // Each term is added together with its parameter, so the order of the question marks matches the
  // order of the values. An unset field adds nothing, while one set to an empty string still
  // filters. The text must already hold a condition, since each term starts with AND.
  if (filter.operating_system) {
    *where += " AND operating_system = ?";
    params->bytes(*filter.operating_system);
  }
  if (filter.compiler) {
    *where += " AND compiler = ?";
    params->bytes(*filter.compiler);
  }
  if (filter.cpu_threads) {
    *where += " AND cpu_threads = ?";
    params->integer(*filter.cpu_threads);
  }
}

}  // namespace

CellsSql cells_sql(const StoreBackend& b, const CellFilter& filter) {
  // A filter with only a version and a compiler gives WHERE version = ? AND compiler = ?, with two
  // parameters. Both statements below contain this text exactly once, which is why one parameter
  // list serves them both.
  std::string where = " WHERE version = ?";
  CellsSql q;
  q.params.text(filter.version);
  if (filter.model_key) {
    where += " AND model_key = ?";
    q.params.text(*filter.model_key);
  }
  add_split_filters(filter, &where, &q.params);
  // PostgreSQL's sum of integers is a numeric: each read as one.
  q.counts = with_placeholders(b, "SELECT model_key, CAST(sum(counted) AS BIGINT),"
                                  " CAST(sum(held) AS BIGINT) FROM cells" + where +
                                      " GROUP BY model_key");
  // The filter sits in the inner select, where its bare column names can only mean those of cells.
  // The outer sum then adds up the matching cells of a model bucket by bucket.
  q.buckets = with_placeholders(
      b, "SELECT c.model_key, b.coarse, CAST(sum(b.n) AS BIGINT) FROM cell_buckets AS b JOIN"
         " (SELECT id, model_key FROM cells" + where + ") AS c ON b.cell_id = c.id"
         " GROUP BY c.model_key, b.coarse ORDER BY b.coarse");
  return q;
}

BestSql cells_best_sql(const StoreBackend& b, const CellFilter& filter, double from) {
  BestSql q;
  // Along results_model_score, held = 0, from the top down: the split
  // columns are in the index, so no table row is read.
  std::string sql =
      "SELECT score, id FROM results WHERE model_key = ? AND sarvolin_version = ? AND held = 0"
      " AND score >= ?";
  // An unset model key is bound as an empty string instead of dropping the term, so unlike in
  // cells_sql it does not widen the search to all models.
  q.params.text(filter.model_key.value_or(""));
  q.params.text(filter.version);
  q.params.real(from);
  add_split_filters(filter, &sql, &q.params);
  // Equal scores go to the highest id: if results 7 and 9 both hold the top score, 9 is returned.
  // The lower bound is inclusive, so a score equal to from is found.
  q.sql = with_placeholders(b, sql + " ORDER BY score DESC, id DESC LIMIT 1");
  return q;
}
