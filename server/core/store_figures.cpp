// The figures beside the results: their writes, the exact order statistics
// of a group (its buckets' counts, then one bucket's rows), the best of a
// group after a removal, building them from stored rows, and the refresher
// that keeps each group's median and 10th and 90th percentiles current.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>

#include "store_figures.h"

// The refresher: a thread with a connection of its own, woken by the
// writes that changed groups. It waits kRefreshGap after its last pass, or
// as long as that pass took when it took longer, so that under a stream of
// uploads one pass serves many of them, a group's figures are at most a
// gap and a pass late, and the refresher takes at most half of a processor
// from the uploads however many groups they change.
struct FigureRefresher {
  Store* store = nullptr;
  DbConnection conn;
  std::mutex mutex;
  std::condition_variable wake;
  std::set<GroupKey> changed;
  bool stopping = false;
  std::thread thread;
};

namespace {

constexpr auto kRefreshGap = std::chrono::milliseconds(200);
// What a group whose counts and rows part ways says (never the database).
constexpr const char* kFiguresDisagree = "the figures disagree with the rows";
// After a failed pass (the database away), the next waits this long.
constexpr auto kRetryGap = std::chrono::seconds(5);
// Groups one refresh transaction writes: a refresh of every group (after
// a migration or a seeding) holds the write lock for moments at a time.
constexpr std::size_t kRefreshChunk = 256;
// Rows read at a time while building the figures from stored rows, and the
// keys the figures may gather in memory before they are written.
constexpr int64_t kBuildChunkRows = 10'000;
constexpr std::size_t kBuildFlushKeys = 1'000'000;

void add_kind(DbParams* p, GroupKind kind) { p->integer(static_cast<int64_t>(kind)); }

// Where the figures' statements go: gathered into a batch's writes, or
// run at once on `conn`, one statement at a time (a bulk write never holds
// more than one in memory), until one fails.
struct Emit {
  const Store* store = nullptr;
  std::size_t rows_per_statement = 1;
  std::vector<DbWrite>* gathered = nullptr;
  DbConnection* conn = nullptr;
  bool ok = true;
};

// One write, outside a batch. Only one row's statements are kept by slot
// here: a write of many rows runs as a one-off text.
bool run_one_write(const StoreBackend& b, DbConnection* c, const DbWrite& w) {
  return run_write(b, c, w.rows == 1 ? w.slot : StoreSql::count, w.sql, w.params);
}

void emit(Emit* e, DbWrite w) {
  if (e->gathered != nullptr) {
    e->gathered->push_back(std::move(w));
  } else if (e->ok) {
    e->ok = run_one_write(*e->store->backend, e->conn, w);
  }
}

// The statements of `items` rows, up to the emitter's rows per statement
// each, `fill` adding item i's values.
template <typename Fill>
void add_rows(Emit* e, StoreSql one, std::size_t items, Fill fill) {
  for (std::size_t first = 0, n = 0; first < items && e->ok; first += n) {
    n = next_write_rows(items - first, e->rows_per_statement);
    DbWrite w = rows_write(e->store, one, n);
    for (std::size_t i = first; i < first + n; ++i) fill(i, &w.params);
    emit(e, std::move(w));
  }
}

template <typename Key, typename Value>
std::vector<const Key*> keys_by_index(const std::map<Key, Value>& at) {
  std::vector<const Key*> keys(at.size());
  for (const auto& [key, index] : at) keys[index] = &key;
  return keys;
}

// A sparse change map's entries in (item, bucket) order, zeros left out.
std::vector<std::pair<uint64_t, int64_t>> sorted_changes(
    const std::unordered_map<uint64_t, int64_t>& changes) {
  std::vector<std::pair<uint64_t, int64_t>> sorted;
  sorted.reserve(changes.size());
  for (const auto& entry : changes)
    if (entry.second != 0) sorted.push_back(entry);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// The rows of one bucket table: each changed (item, bucket), its item's key
// first.
template <typename Key>
void add_bucket_rows(Emit* e, StoreSql one, const std::vector<const Key*>& keys,
                     const std::unordered_map<uint64_t, int64_t>& changes,
                     void (*add_key)(DbParams*, const Key&)) {
  const auto buckets = sorted_changes(changes);
  add_rows(e, one, buckets.size(), [&](std::size_t i, DbParams* p) {
    add_key(p, *keys[buckets[i].first >> 32]);
    p->integer(static_cast<int32_t>(buckets[i].first & 0xffffffffu));
    p->integer(buckets[i].second);
  });
}

void add_cell_key(DbParams* p, const CellKey& k) {
  p->text(k.version);
  p->text(k.model_key);
  p->bytes(k.operating_system);
  p->bytes(k.compiler);
  p->integer(k.cpu_threads);
}

void add_group_writes(Emit* e, const FigureDelta& d) {
  std::vector<std::pair<const GroupKey*, const GroupChange*>> groups;
  for (const auto& [key, index] : d.group_at) groups.emplace_back(&key, &d.groups[index]);
  add_rows(e, StoreSql::group_one, groups.size(), [&](std::size_t i, DbParams* p) {
    add_group_key(p, *groups[i].first);
    const GroupChange& g = *groups[i].second;
    p->integer(g.counted);
    p->integer(g.held);
    p->real(g.best);
    p->integer(g.best_id);
  });
  add_bucket_rows(e, StoreSql::bucket_one, keys_by_index(d.group_at), d.buckets, add_group_key);
}

void add_cell_writes(Emit* e, const FigureDelta& d) {
  const std::vector<const CellKey*> keys = keys_by_index(d.cell_at);
  add_rows(e, StoreSql::cell_one, keys.size(), [&](std::size_t i, DbParams* p) {
    add_cell_key(p, *keys[i]);
    p->integer(d.cells[i].counted);
    p->integer(d.cells[i].held);
  });
  add_bucket_rows(e, StoreSql::cell_bucket_one, keys, d.cell_buckets, add_cell_key);
}

void add_name_and_facet_writes(Emit* e, const FigureDelta& d) {
  std::vector<std::pair<const NameKey*, const CountChange*>> names;
  for (const auto& [key, change] : d.names) names.emplace_back(&key, &change);
  add_rows(e, StoreSql::name_one, names.size(), [&](std::size_t i, DbParams* p) {
    p->text(names[i].first->version);
    p->text(names[i].first->model_key);
    p->bytes(names[i].first->name);
    p->integer(names[i].second->counted);
    p->integer(names[i].second->held);
  });
  std::vector<std::pair<const FacetKey*, int64_t>> facets;
  for (const auto& [key, change] : d.facets)
    if (change != 0) facets.emplace_back(&key, change);
  add_rows(e, StoreSql::facet_one, facets.size(), [&](std::size_t i, DbParams* p) {
    p->text(facets[i].first->version);
    add_kind(p, facets[i].first->kind);
    p->bytes(facets[i].first->split_text);
    p->integer(facets[i].first->split_number);
    p->integer(facets[i].second);
  });
}

// The groups and cells first: the buckets' statements find them by key.
void emit_figures(Emit* e, const FigureDelta& d) {
  add_group_writes(e, d);
  add_cell_writes(e, d);
  add_name_and_facet_writes(e, d);
}

bool run_one(const Store* st, DbConnection* c, StoreSql slot, const DbParams& p) {
  return run_write(*st->backend, c, slot, sql_of(st, slot), p);
}

// The highest counted (score, id) of a group, from its top bucket's rows;
// (0, 0) when it has none.
bool best_of(const Store* st, DbConnection* c, const GroupKey& key, int64_t group_id,
             double* best, int64_t* best_id) {
  const StoreBackend& b = *st->backend;
  *best = 0;
  *best_id = 0;
  DbParams p;
  p.integer(group_id);
  bool found = false;
  int32_t top = 0;
  if (!query_rows(b, c, StoreSql::top_bucket, sql_of(st, StoreSql::top_bucket), p,
                  [&](const DbCursor& cur) {
                    top = static_cast<int32_t>(b.integer(cur, 0));
                    found = true;
                  }))
    return false;
  if (!found) return true;
  std::vector<ScoredRow> rows;
  if (!walk_bucket(st, c, key, top, &rows)) return false;
  for (const ScoredRow& r : rows) {
    if (*best_id == 0 || r.score > *best || (r.score == *best && r.id > *best_id)) {
      *best = r.score;
      *best_id = r.id;
    }
  }
  return true;
}

// One group's exact figures as of the snapshot `c` reads.
struct Refreshed {
  int64_t id = 0;
  int64_t changes = 0;
  double median = 0;
  double p10 = 0;
  double p90 = 0;
};

bool compute_figures(const Store* st, DbConnection* c, const GroupKey& key, Refreshed* out,
                     bool* found) {
  GroupRow row;
  if (!read_group_row(st, c, key, &row, found)) return false;
  if (!*found) return true;
  out->id = row.id;
  out->changes = row.changes;
  if (row.counted <= 0) return true;
  std::vector<double> values;
  if (!percentiles_of(st, c, key, row, {50, 10, 90}, &values)) return false;
  out->median = values[0];
  out->p10 = values[1];
  out->p90 = values[2];
  return true;
}

bool stale_groups(const Store* st, DbConnection* c, std::vector<GroupKey>* out) {
  const StoreBackend& b = *st->backend;
  return query_rows(b, c, StoreSql::stale_groups, sql_of(st, StoreSql::stale_groups), DbParams{},
                    [&](const DbCursor& cur) { out->push_back(read_group_key(b, cur, 0)); });
}

// A group as the log names it.
std::string group_name(const GroupKey& k) {
  return "the group (kind " + std::to_string(static_cast<int>(k.kind)) + ", version " +
         one_line(k.version) + ", model " + one_line(k.model_key) + ", split " +
         one_line(k.split_text) + " " + std::to_string(k.split_number) + ")";
}

// Computes one chunk's figures in one snapshot, then writes them in one
// transaction, each as of the change count its snapshot saw. A group
// changed meanwhile stays stale until the next pass (its writer named it to
// the refresher again), but shows these figures until then: a group that
// changes all the time is never more than a pass behind.
bool refresh_chunk(Store* st, DbConnection* c, const GroupKey* first, std::size_t n) {
  const StoreBackend& b = *st->backend;
  std::vector<Refreshed> done;
  if (!b.begin_snapshot(c)) return false;
  // A group that cannot be computed (its figures disagree with its rows)
  // keeps its stale mark and its old figures, is said once in the log, and
  // holds up no other: it is tried again when a write changes it.
  for (std::size_t i = 0; i < n; ++i) {
    Refreshed r;
    bool found = false;
    if (!compute_figures(st, c, first[i], &r, &found)) {
      if (c->cause.rfind(kFiguresDisagree, 0) != 0) {
        b.rollback(c);
        return false;
      }
      log_line(LogLevel::warning, "the figures of " + group_name(first[i]) +
                                      " cannot be refreshed: " + c->cause);
    } else if (found) {
      done.push_back(r);
    }
  }
  if (!end_snapshot(b, c)) return false;
  if (done.empty()) return true;
  // Every update and the COMMIT go together (one round trip on
  // PostgreSQL): the figures' lock, which each batch of uploads takes
  // too, is held for the updates' own time, not a round trip each.
  std::vector<DbWrite> writes;
  for (const Refreshed& r : done) {
    DbWrite w{StoreSql::set_figures, sql_of(st, StoreSql::set_figures), {}};
    w.params.real(r.median);
    w.params.real(r.p10);
    w.params.real(r.p90);
    w.params.integer(r.changes);
    w.params.integer(r.id);
    w.params.integer(r.changes);
    writes.push_back(std::move(w));
  }
  const std::unique_lock<std::mutex> turn = take_write_turn(st);
  if (!b.begin_write(c)) return false;
  int failed = -1;
  return b.commit_batch(c, writes, &failed) == CommitOutcome::committed;
}

void refresher_loop(FigureRefresher* r) {
  pthread_setname_np(pthread_self(), "sv-figures");
  Store* st = r->store;
  auto next_pass = std::chrono::steady_clock::now();
  bool all_stale = true;  // the first pass takes every stale group
  std::unique_lock<std::mutex> lock(r->mutex);
  for (;;) {
    if (!all_stale) r->wake.wait(lock, [r] { return r->stopping || !r->changed.empty(); });
    if (r->stopping) return;
    r->wake.wait_until(lock, next_pass, [r] { return r->stopping; });
    if (r->stopping) return;
    std::vector<GroupKey> groups(r->changed.begin(), r->changed.end());
    r->changed.clear();
    lock.unlock();
    r->conn.cause.clear();
    const auto started = std::chrono::steady_clock::now();
    if (st->backend->lost(r->conn)) reconnect(st, &r->conn);
    const bool ok = refresh_groups(st, &r->conn, groups, all_stale);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!ok) {
      log_line(LogLevel::warning,
               "refreshing the figures failed: " + failure_of(r->conn).cause);
    }
    lock.lock();
    if (ok) {
      all_stale = false;
    } else {
      r->changed.insert(groups.begin(), groups.end());  // tried again later
    }
    const std::chrono::steady_clock::duration gap =
        ok ? std::max<std::chrono::steady_clock::duration>(kRefreshGap, took) : kRetryGap;
    next_pass = std::chrono::steady_clock::now() + gap;
  }
}

}  // namespace

bool end_snapshot(const StoreBackend& b, DbConnection* c) {
  // It wrote nothing: ROLLBACK ends it as well as COMMIT, and says so.
  return b.exec(c, "ROLLBACK");
}

void add_group_key(DbParams* p, const GroupKey& k) {
  p->text(k.model_key);
  add_kind(p, k.kind);
  p->text(k.version);
  p->bytes(k.split_text);
  p->integer(k.split_number);
}

GroupKey read_group_key(const StoreBackend& b, const DbCursor& cur, int first) {
  GroupKey key;
  key.model_key = b.bytes(cur, first);
  key.kind = static_cast<GroupKind>(b.integer(cur, first + 1));
  key.version = b.bytes(cur, first + 2);
  key.split_text = b.bytes(cur, first + 3);
  key.split_number = b.integer(cur, first + 4);
  return key;
}

void read_group_summary(const StoreBackend& b, const DbCursor& cur, int first, GroupRow* out) {
  out->id = b.integer(cur, first);
  out->counted = b.integer(cur, first + 1);
  out->held = b.integer(cur, first + 2);
  out->best = b.real(cur, first + 3);
  out->best_id = b.integer(cur, first + 4);
  out->changes = b.integer(cur, first + 5);
  out->figures_at = b.integer(cur, first + 6);
  out->median = b.real(cur, first + 7);
  out->p10 = b.real(cur, first + 8);
  out->p90 = b.real(cur, first + 9);
}

void read_figure_row(const StoreBackend& b, const DbCursor& cur, FigureRow* row, bool* held) {
  row->id = b.integer(cur, 0);
  row->version = b.bytes(cur, 1);
  row->model_key = b.bytes(cur, 2);
  row->cpu = b.bytes(cur, 3);
  row->operating_system = b.bytes(cur, 4);
  row->compiler = b.bytes(cur, 5);
  row->cpu_threads = b.integer(cur, 6);
  row->memory_mb = b.integer(cur, 7);
  row->score = b.real(cur, 8);
  *held = b.integer(cur, 9) != 0;
}

void add_figure_writes(const Store* st, const FigureDelta& d, std::vector<DbWrite>* writes) {
  Emit e;
  e.store = st;
  e.rows_per_statement = static_cast<std::size_t>(st->backend->rows_per_insert);
  e.gathered = writes;
  emit_figures(&e, d);
}

bool read_group_row(const Store* st, DbConnection* c, const GroupKey& key, GroupRow* out,
                    bool* found) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  add_group_key(&p, key);
  *found = false;
  return query_rows(b, c, StoreSql::group_row, sql_of(st, StoreSql::group_row), p,
                    [&](const DbCursor& cur) {
                      read_group_summary(b, cur, 0, out);
                      *found = true;
                    });
}

bool read_buckets(const Store* st, DbConnection* c, int64_t group_id,
                  std::vector<BucketRow>* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.integer(group_id);
  out->clear();
  return query_rows(b, c, StoreSql::group_buckets, sql_of(st, StoreSql::group_buckets), p,
                    [&](const DbCursor& cur) {
                      out->push_back({static_cast<int32_t>(b.integer(cur, 0)), b.integer(cur, 1)});
                    });
}

bool walk_bucket(const Store* st, DbConnection* c, const GroupKey& key, int32_t bucket,
                 std::vector<ScoredRow>* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  if (key.kind != GroupKind::version) p.text(key.model_key);
  p.text(key.version);
  switch (key.kind) {
    case GroupKind::model_os:
    case GroupKind::model_compiler:
      p.bytes(key.split_text);
      break;
    case GroupKind::model_threads:
      p.integer(key.split_number);
      break;
    case GroupKind::model_memory:
      // The megabytes memory_gib rounds to this GiB.
      p.integer(key.split_number * 1024 - 512);
      p.integer(key.split_number * 1024 + 512);
      break;
    case GroupKind::version:
    case GroupKind::model:
      break;
  }
  p.real(bucket_floor(bucket));
  p.real(bucket_floor(bucket + 1));
  const StoreSql slot =
      static_cast<StoreSql>(static_cast<int>(StoreSql::walk_version) + static_cast<int>(key.kind));
  out->clear();
  return query_rows(b, c, slot, sql_of(st, slot), p, [&](const DbCursor& cur) {
    out->push_back({b.real(cur, 0), b.integer(cur, 1)});
  });
}

bool scores_at_ranks(const Store* st, DbConnection* c, const GroupKey& key,
                     const std::vector<BucketRow>& buckets, const std::vector<int64_t>& ranks,
                     std::vector<double>* out) {
  out->assign(ranks.size(), 0);
  // Each rank's bucket from the running sum; each bucket walked once.
  std::map<int32_t, std::vector<std::pair<int64_t, std::size_t>>> wanted;  // offset, rank index
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    int64_t seen = 0;
    bool placed = false;
    for (const BucketRow& bucket : buckets) {
      if (ranks[i] < seen + bucket.n) {
        wanted[bucket.bucket].emplace_back(ranks[i] - seen, i);
        placed = true;
        break;
      }
      seen += bucket.n;
    }
    if (!placed || ranks[i] < 0) {
      c->cause = "a rank beyond the group's counted results";
      return false;
    }
  }
  std::vector<ScoredRow> rows;
  for (const auto& [bucket, offsets] : wanted) {
    if (!walk_bucket(st, c, key, bucket, &rows)) return false;
    std::vector<double> scores;
    scores.reserve(rows.size());
    for (const ScoredRow& r : rows) scores.push_back(r.score);
    std::sort(scores.begin(), scores.end());
    for (const auto& [offset, index] : offsets) {
      if (offset >= static_cast<int64_t>(scores.size())) {
        c->cause = std::string(kFiguresDisagree) + ": a bucket holds fewer rows than it counts";
        return false;
      }
      (*out)[index] = scores[static_cast<std::size_t>(offset)];
    }
  }
  return true;
}

bool percentiles_of(const Store* st, DbConnection* c, const GroupKey& key, const GroupRow& row,
                    const std::vector<double>& ps, std::vector<double>* out) {
  out->assign(ps.size(), 0);
  if (row.counted <= 0) return true;
  std::vector<BucketRow> buckets;
  if (!read_buckets(st, c, row.id, &buckets)) return false;
  std::vector<int64_t> ranks;
  std::vector<PercentilePlace> places;
  for (double p : ps) {
    places.push_back(percentile_place(row.counted, p));
    ranks.push_back(places.back().below);
    ranks.push_back(places.back().above);
  }
  std::vector<double> values;
  if (!scores_at_ranks(st, c, key, buckets, ranks, &values)) return false;
  for (std::size_t i = 0; i < ps.size(); ++i)
    (*out)[i] = percentile_between(values[2 * i], values[2 * i + 1], places[i].fraction);
  return true;
}

bool rank_in_group(const Store* st, DbConnection* c, const GroupKey& key, const GroupRow& row,
                   double score, int64_t* below, int64_t* equal) {
  *below = 0;
  *equal = 0;
  if (row.counted <= 0) return true;
  std::vector<BucketRow> buckets;
  if (!read_buckets(st, c, row.id, &buckets)) return false;
  const int32_t at = score_bucket(score);
  for (const BucketRow& bucket : buckets)
    if (bucket.bucket < at) *below += bucket.n;
  std::vector<ScoredRow> rows;
  if (!walk_bucket(st, c, key, at, &rows)) return false;
  for (const ScoredRow& r : rows) {
    *below += r.score < score;
    *equal += r.score == score;
  }
  return true;
}

bool mend_best(const Store* st, DbConnection* c, const std::vector<FigureRow>& removed) {
  for (const FigureRow& row : removed) {
    for (const GroupKey& key : groups_of(row)) {
      GroupRow group;
      bool found = false;
      if (!read_group_row(st, c, key, &group, &found)) return false;
      if (!found || group.best_id != row.id) continue;
      double best = 0;
      int64_t best_id = 0;
      if (!best_of(st, c, key, group.id, &best, &best_id)) return false;
      DbParams p;
      p.real(best);
      p.integer(best_id);
      p.integer(group.id);
      if (!run_one(st, c, StoreSql::set_best, p)) return false;
    }
  }
  return true;
}

bool run_writes(const StoreBackend& b, DbConnection* c, const std::vector<DbWrite>& writes) {
  for (const DbWrite& w : writes)
    if (!run_one_write(b, c, w)) return false;
  return true;
}

bool write_delta(const Store* st, DbConnection* c, const FigureDelta& delta) {
  Emit e;
  e.store = st;
  e.rows_per_statement = static_cast<std::size_t>(st->backend->bulk_rows_per_insert);
  e.conn = c;
  emit_figures(&e, delta);
  return e.ok;
}

bool build_figures_from_rows(const Store* st, DbConnection* c) {
  const StoreBackend& b = *st->backend;
  FigureDelta delta;
  int64_t from = INT64_MIN;
  for (bool more = true; more;) {
    DbParams p;
    p.integer(from);
    p.integer(kBuildChunkRows);
    int64_t rows = 0;
    int64_t last = from;
    if (!query_rows(b, c, StoreSql::rows_from, sql_of(st, StoreSql::rows_from), p,
                    [&](const DbCursor& cur) {
                      FigureRow row;
                      bool held = false;
                      read_figure_row(b, cur, &row, &held);
                      add_row(&delta, row, held);
                      last = row.id;
                      ++rows;
                    }))
      return false;
    more = rows == kBuildChunkRows && last < INT64_MAX;
    from = last + 1;
    if (delta_keys(delta) >= kBuildFlushKeys || !more) {
      if (!write_delta(st, c, delta)) return false;
      delta = FigureDelta();
    }
  }
  return recent_uploads_from_rows(st, c, kRecentRowsMs);
}

bool recent_uploads_from_rows(const Store* st, DbConnection* c, int64_t keep_ms) {
  const StoreBackend& b = *st->backend;
  int64_t newest = 0;
  bool any = false;
  if (!query_rows(b, c, StoreSql::newest_arrival, sql_of(st, StoreSql::newest_arrival),
                  DbParams{}, [&](const DbCursor& cur) {
                    newest = b.integer(cur, 0);
                    any = true;
                  }))
    return false;
  if (!any) return true;
  DbParams p;
  p.integer(newest - keep_ms);
  return run_one(st, c, StoreSql::recent_from_rows, p);
}

bool refresh_groups(Store* st, DbConnection* c, std::vector<GroupKey> groups, bool all_stale) {
  if (all_stale) {
    if (!st->backend->begin_snapshot(c)) return false;
    std::vector<GroupKey> stale;
    const bool read = stale_groups(st, c, &stale);
    if (!end_snapshot(*st->backend, c) || !read) return false;
    groups.insert(groups.end(), stale.begin(), stale.end());
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  }
  for (std::size_t first = 0; first < groups.size(); first += kRefreshChunk) {
    const std::size_t n = std::min(kRefreshChunk, groups.size() - first);
    if (!refresh_chunk(st, c, groups.data() + first, n)) return false;
  }
  return true;
}

bool start_refresher(Store* st) {
  auto* r = new FigureRefresher;
  r->store = st;
  std::string error;
  if (!st->backend->connect(st->target, false, &r->conn, &error)) {
    st->backend->disconnect(&r->conn);
    r->conn.cause = one_line(error);
  } else {
    st->backend->exec(&r->conn, st->backend->lazy_commits);
  }
  try {
    r->thread = std::thread(refresher_loop, r);
  } catch (const std::system_error&) {
    st->backend->disconnect(&r->conn);
    delete r;
    return false;
  }
  st->refresher = r;
  return true;
}

void stop_refresher(Store* st) {
  FigureRefresher* r = st->refresher;
  if (r == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->stopping = true;
  }
  r->wake.notify_one();
  r->thread.join();
  st->backend->disconnect(&r->conn);
  delete r;
  st->refresher = nullptr;
}

void note_changed(Store* st, const std::vector<GroupKey>& groups) {
  FigureRefresher* r = st->refresher;
  if (r == nullptr || groups.empty()) return;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->changed.insert(groups.begin(), groups.end());
  }
  r->wake.notify_one();
}
