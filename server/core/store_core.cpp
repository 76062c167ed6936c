// The store's core: opening and closing, the migrations, the connection
// pool and every call but the writer's batches and the figures' reads,
// written once for both backends.

#include "store_core.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cpu_model.h"
#include "db_target.h"
#include "store_reads.h"

namespace {

// Idle pooled connections kept open; more are opened when needed. As many
// as the server's callers can hold at once (its handler threads, at most
// 64, the health probe and the figures' refresher), since every page
// takes a connection for each of its reads: with fewer, a busy site opened
// and closed a connection for nearly every call (a process forked for
// each on PostgreSQL; SQLite's schema read and page cache lost each time).
constexpr std::size_t kIdleConnections = 72;
// The listing's page size bounds.
constexpr int kMaxListLimit = 500;

// Keeps a caller's limit within 1 to 500: 0 or a negative number becomes 1, and 900 becomes 500.
int clamp_list_limit(int limit) {
  return limit < 1 ? 1 : limit > kMaxListLimit ? kMaxListLimit : limit;
}

}  // namespace

// Numbers the marks from 1 in reading order: with "$" as the placeholder, "id = ? AND token_hash =
// ?" becomes "id = $1 AND token_hash = $2". Quotes are not recognised, so a statement's text must
// hold no question mark other than its parameters.
std::string with_placeholders(const StoreBackend& backend, const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  int number = 0;
  for (char ch : text) {
    if (ch != '?') {
      out += ch;
      continue;
    }
    out += backend.placeholder;
    out += std::to_string(++number);
  }
  return out;
}

// Steps through to the end even though no rows are wanted, as an error may appear only while
// stepping. The count is copied before finish gives up the cursor, and finish runs after a failure
// too. `*changed` is written in either case, so callers look at the returned value first.
bool run_write(const StoreBackend& b, DbConnection* conn, StoreSql slot, const std::string& sql,
               const DbParams& params, int64_t* changed) {
  DbCursor cursor;
  bool ok = b.run(conn, slot, sql, params, &cursor);
  while (ok && b.next(&cursor)) {
  }
  ok = ok && !cursor.failed;
  if (changed != nullptr) *changed = cursor.changed;
  b.finish(&cursor);
  return ok;
}

// Returns a lock that holds nothing when the backend allows several writers, so callers need no
// case of their own. A counted writer raises writes_waiting before it blocks and lowers it once it
// has the turn; that number is how a running purge sees that others want to write.
std::unique_lock<std::mutex> take_write_turn(Store* st, bool counted) {
  if (!st->backend->one_writer) return {};
  if (!counted) return std::unique_lock<std::mutex>(st->write_turn);
  ++st->writes_waiting;
  std::unique_lock<std::mutex> turn(st->write_turn);
  --st->writes_waiting;
  return turn;
}

namespace {

// A setup that fails leaves the connection as usable as without it.
void set_up_writer(Store* st) {
  if (*st->backend->writer_setup != '\0') st->backend->exec(&st->writer, st->backend->writer_setup);
}

}  // namespace

void reconnect(Store* st, DbConnection* conn) {
  st->backend->disconnect(conn);
  std::string error;
  if (!st->backend->connect(st->target, false, conn, &error)) {
    conn->cause = one_line(error);
  } else if (conn == &st->writer) {
    set_up_writer(st);
  }
}

StoreStatus failure_of(const DbConnection& conn) {
  // Every failing call records its cause; an empty one is this program's
  // fault, and still says that the database call failed.
  return {StoreCode::failed, conn.cause.empty() ? "the database call failed" : conn.cause};
}

// A pooled connection, or nullptr with the connect error in `error`.
DbConnection* take_connection(Store* st, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(st->pool_mutex);
    if (!st->idle.empty()) {
      DbConnection* conn = st->idle.back();
      st->idle.pop_back();
      return conn;
    }
  }
  auto* conn = new DbConnection;
  if (st->backend->connect(st->target, false, conn, error)) return conn;
  st->backend->disconnect(conn);
  delete conn;
  return nullptr;
}

// The connection belongs to the pool again after this call and must not be used. It is closed
// instead of kept if its link is lost or eight are already idle, and the closing happens outside
// the mutex.
void give_back(Store* st, DbConnection* conn) {
  if (!st->backend->lost(*conn)) {
    std::lock_guard<std::mutex> lock(st->pool_mutex);
    if (st->idle.size() < kIdleConnections) {
      st->idle.push_back(conn);
      return;
    }
  }
  st->backend->disconnect(conn);
  delete conn;
}

namespace {

bool migrate(Store* st, std::string* error) {
  const StoreBackend& b = *st->backend;
  DbConnection* conn = &st->writer;
  const auto fail = [&](const std::string& what) {
    *error = one_line(what + ": " + failure_of(*conn).cause);
    b.rollback(conn);
    return false;
  };
  if (!b.begin_migration(conn)) return fail("cannot lock the schema");
  int current = 0;
  if (!b.read_version(conn, &current)) return fail("cannot read the schema version");
  if (current > latest_schema_version()) {
    b.rollback(conn);
    *error = "the database schema (version " + std::to_string(current) +
             ") is newer than this server's (" + std::to_string(latest_schema_version()) + ")";
    return false;
  }
  for (int i = 0; i < kSchemaStepCount; ++i) {
    const SchemaStep& step = kSchemaSteps[i];
    if (step.version <= current) continue;
    if (!b.exec(conn, step.*b.schema) || (step.then != nullptr && !step.then(st, conn)))
      return fail("cannot apply schema step " + std::to_string(step.version));
    current = step.version;
  }
  // Written even when nothing changed: the write probe that finds a
  // database this process may read but not change.
  if (!b.write_version(conn, current)) return fail("cannot write to the database");
  if (b.commit(conn) != CommitOutcome::committed) return fail("cannot commit the schema");
  st->version = current;
  return true;
}

// Takes no lock and sees only idle connections, so no other call on the store may be running or
// start later.
void close_all(Store* st) {
  for (DbConnection* conn : st->idle) {
    st->backend->disconnect(conn);
    delete conn;
  }
  st->idle.clear();
  st->backend->disconnect(&st->writer);
}

void store_close(Store* store) {
  Store* st = store;
  // The writer hands the refresher its changes: it stops first.
  stop_group_commit(&st->commit);
  stop_refresher(st);
  close_all(st);
  delete st;
}

StoreStatus store_insert(Store* store, const NewResult& result, int64_t replay_window_ms) {
  return insert_in_group(&store->commit, result, replay_window_ms);
}

void store_insert_later(Store* store, const NewResult* result, int64_t replay_window_ms,
                        InsertDone done, void* context) {
  insert_in_group_later(&store->commit, result, replay_window_ms, done, context);
}

StoreStatus store_get(Store* st, uint64_t id, StoredResult* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.integer(static_cast<int64_t>(id));
  bool found = false;
  const StoreStatus status = with_connection(st, [&](DbConnection* conn) {
    found = false;
    return query_rows(b, conn, StoreSql::get, sql_of(st, StoreSql::get), p,
                      [&](const DbCursor& c) {
                        b.result_row(c, out);
                        found = true;
                      });
  });
  return found_or_not(status, found);
}

// The rows of one listing statement into `out`.
StoreStatus listed_rows(Store* st, const ListSql& q, std::vector<StoredResult>* out) {
  const StoreBackend& b = *st->backend;
  return with_connection(st, [&](DbConnection* conn) {
    out->clear();
    return query_rows(b, conn, StoreSql::count, q.sql, q.params, [&](const DbCursor& c) {
      out->emplace_back();
      b.result_row(c, &out->back());
    });
  });
}

StoreStatus store_held_list(Store* st, const HeldQuery& query, std::vector<StoredResult>* out) {
  return listed_rows(st, held_sql(*st->backend, query), out);
}

StoreStatus store_near(Store* st, const NearQuery& query, std::vector<StoredResult>* out) {
  return listed_rows(st, near_sql(*st->backend, query), out);
}

StoreStatus store_model_list(Store* st, const ModelListQuery& query,
                             std::vector<StoredResult>* out) {
  return listed_rows(st, model_list_sql(*st->backend, query), out);
}

StoreStatus store_list(Store* st, const ListQuery& query, std::vector<StoredResult>* out,
                       ListEnd* end) {
  const StoreBackend& b = *st->backend;
  const ListSql counting = list_sql(b, query, nullptr);
  const ListSql window = list_window_sql(b, query);
  return with_connection(st, [&](DbConnection* conn) {
    out->clear();
    ListEnd bound;
    if (end != nullptr) *end = ListEnd{};
    if (!counting.cells_count.empty()) {
      // The cells count every row the filters take: when none, the walk
      // along the newest results would read every one of them for nothing.
      int64_t rows = 0;
      if (!query_rows(b, conn, StoreSql::count, counting.cells_count, counting.cells_params,
                      [&](const DbCursor& c) { rows = b.integer(c, 0); }))
        return false;
      if (rows == 0) return true;
    }
    if (list_filters(query) &&
        !query_rows(b, conn, StoreSql::count, window.sql, window.params, [&](const DbCursor& c) {
          bound = {true, b.integer(c, 0), static_cast<uint64_t>(b.integer(c, 1))};
        }))
      return false;
    const ListSql q = list_sql(b, query, bound.stopped ? &bound : nullptr);
    if (!query_rows(b, conn, StoreSql::count, q.sql, q.params, [&](const DbCursor& c) {
          out->emplace_back();
          b.result_row(c, &out->back());
        }))
      return false;
    if (end != nullptr && bound.stopped &&
        out->size() < static_cast<std::size_t>(clamp_list_limit(query.limit)))
      *end = bound;
    return true;
  });
}

// The removed row's fields, or found false when `read` finds no row.
struct RemovedRow {
  FigureRow figures;
  bool held = false;
  std::string address_hash;
  std::string body_digest;
  std::string token_hash;
};

bool read_removed(Store* st, DbConnection* conn, StoreSql read, const DbParams& p,
                  RemovedRow* row, bool* found) {
  const StoreBackend& b = *st->backend;
  *found = false;
  return query_rows(b, conn, read, sql_of(st, read), p,
                    [&](const DbCursor& c) {
                      read_figure_row(b, c, &row->figures, &row->held);
                      row->address_hash = b.bytes(c, 10);
                      row->body_digest = b.bytes(c, 11);
                      row->token_hash = b.bytes(c, 12);
                      *found = true;
                    });
}

// Whether a removal of the id and token in `p` (remove_read's) is
// remembered.
bool removal_remembered(Store* st, DbConnection* conn, const DbParams& p, bool* remembered) {
  const StoreBackend& b = *st->backend;
  *remembered = false;
  return query_rows(b, conn, StoreSql::tombstone_find, sql_of(st, StoreSql::tombstone_find), p,
                    [&](const DbCursor& c) { *remembered = b.integer(c, 0) > 0; });
}

}  // namespace

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool remove_with_figures(Store* st, DbConnection* conn, StoreSql read, const DbParams& p,
                         bool* removed, std::vector<GroupKey>* changed) {
  const StoreBackend& b = *st->backend;
  RemovedRow row;
  bool found = false;
  if (!b.begin_write(conn)) return false;
  const auto fail = [&] {
    b.rollback(conn);
    return false;
  };
  // The figures' lock, taken first, waits for any earlier removal of the
  // row still on its way (one whose COMMIT's reply was lost): what is read
  // next is its outcome.
  if (!read_removed(st, conn, read, p, &row, &found)) return fail();
  *removed = found;
  if (!found) {
    if (read == StoreSql::remove_read && !removal_remembered(st, conn, p, removed)) return fail();
    return b.exec(conn, "COMMIT") || fail();
  }
  DbParams id;
  id.integer(row.figures.id);
  DbParams recent;
  recent.text(row.address_hash);
  recent.text(row.body_digest);
  recent.integer(row.figures.id);
  DbParams tombstone;
  tombstone.integer(row.figures.id);
  tombstone.text(row.token_hash);
  tombstone.integer(wall_ms());
  FigureDelta delta;
  remove_row(&delta, row.figures, row.held);
  std::vector<DbWrite> writes = {
      {StoreSql::remove_row, sql_of(st, StoreSql::remove_row), id},
      {StoreSql::remove_recent, sql_of(st, StoreSql::remove_recent), recent},
      {StoreSql::tombstone_write, sql_of(st, StoreSql::tombstone_write), tombstone}};
  add_figure_writes(st, delta, &writes);
  if (!run_writes(b, conn, writes) || (!row.held && !mend_best(st, conn, {row.figures})))
    return fail();
  if (b.commit(conn) != CommitOutcome::committed) return false;
  *changed = changed_groups(delta);
  return true;
}

namespace {

StoreStatus store_remove(Store* st, uint64_t id, const std::string& token_hash) {
  DbParams p;
  p.integer(static_cast<int64_t>(id));
  p.text(token_hash);
  bool removed = false;
  std::vector<GroupKey> changed;
  const StoreStatus status = with_connection(st, [&](DbConnection* conn) {
    const std::unique_lock<std::mutex> turn = take_write_turn(st);
    removed = false;
    return remove_with_figures(st, conn, StoreSql::remove_read, p, &removed, &changed);
  });
  note_changed(st, changed);
  return found_or_not(status, removed);
}

// One chunk of the purge, in its own transaction and write turn; the
// number of hashes it forgot goes to `*changed`.
bool purge_chunk(Store* st, DbConnection* conn, const DbParams& p, int64_t* changed) {
  // Lasts for one chunk only and is not counted as waiting, because the purge's pause between
  // chunks is meant for other writes.
  const std::unique_lock<std::mutex> turn = take_write_turn(st, false);
  return run_write(*st->backend, conn, StoreSql::purge_chunk, sql_of(st, StoreSql::purge_chunk), p,
                   changed);
}

StoreStatus store_purge_addresses(Store* st, int64_t cutoff_ms, const std::atomic<bool>* stop) {
  DbParams p;
  p.integer(cutoff_ms);
  p.integer(kPurgeChunkRows);
  DbParams recent;
  recent.integer(cutoff_ms);
  return with_connection(st, [&](DbConnection* conn) {
    // The replay check's own copies of the hashes go too (a few, at most a
    // window's uploads, unless the purge keeps less than a window).
    {
      const std::unique_lock<std::mutex> turn = take_write_turn(st, false);
      if (!run_write(*st->backend, conn, StoreSql::forget_recent,
                     sql_of(st, StoreSql::forget_recent), recent))
        return false;
    }
    for (;;) {
      int64_t changed = 0;
      // Each chunk is one call's worth of waiting, however many follow.
      conn->deadline = std::chrono::steady_clock::now() + kCallBudget;
      if (!purge_chunk(st, conn, p, &changed)) return false;
      if (changed == 0 || (stop != nullptr && stop->load())) return true;
      while (st->writes_waiting.load() > 0) std::this_thread::yield();
    }
  });
}

StoreStatus store_healthy(Store* st) {
  const StoreBackend& b = *st->backend;
  return with_connection(st, [&](DbConnection* conn) {
    int rows = 0;
    return query_rows(b, conn, StoreSql::healthy, sql_of(st, StoreSql::healthy), DbParams{},
                      [&](const DbCursor&) { ++rows; }) &&
           rows == 1;
  });
}

int store_schema_version(Store* st) { return st->version; }

const StoreOps kStoreOps = {
    .close = store_close,
    .insert = store_insert,
    .insert_later = store_insert_later,
    .get = store_get,
    .list = store_list,
    .held_list = store_held_list,
    .near = store_near,
    .model_list = store_model_list,
    .remove = store_remove,
    .purge_addresses = store_purge_addresses,
    .healthy = store_healthy,
    .schema_version = store_schema_version,
    .group = store_group,
    .groups = store_groups,
    .percentiles = store_percentiles,
    .scores_at = store_scores_at,
    .rank = store_rank,
    .histogram = store_histogram,
    .cells = store_cells,
    .cells_best = store_cells_best,
    .versions = store_versions,
    .change_mark = store_change_mark,
    .facets = store_facets,
    .names = store_names,
    .version_names = store_version_names,
    .kind_groups = store_kind_groups,
    .split_groups = store_split_groups,
    .refresh_figures = store_refresh_figures,
};

}  // namespace

OpenStore open_store(const std::string& target, std::string* error) {
  DatabaseTarget read;
  if (!read_database_target(target, &read, error)) return {};
  auto* st = new Store;
  st->target = target;
  init_statements(st, read.kind == TargetKind::postgresql ? &kPostgresqlBackend : &kSqliteBackend);
  bool ok = st->backend->connect(target, true, &st->writer, error) &&
            st->backend->check_writable(&st->writer, error) && migrate(st, error);
  if (ok) set_up_writer(st);
  if (ok && !start_refresher(st)) {
    *error = "cannot start the figures' refresher thread";
    ok = false;
  }
  if (ok && !start_group_commit(&st->commit, st, write_batch, housekeep)) {
    *error = "cannot start the writer thread";
    ok = false;
  }
  if (!ok) {
    stop_refresher(st);
    close_all(st);
    delete st;
    return {};
  }
  return {&kStoreOps, st};
}

const char* store_backend_name(const Store* store) { return store->backend->name; }

void init_statements(Store* st, const StoreBackend* backend) {
  st->backend = backend;
  st->sql.clear();
  for (int i = 0; i < static_cast<int>(StoreSql::count); ++i)
    st->sql.push_back(with_placeholders(*backend, statement_text(static_cast<StoreSql>(i))));
}

namespace {

// A listing's keyset page, newest first: after the cursor row (received_ms,
// id) when there is one, `limit` rows at most.
void newest_first_page(int64_t before_ms, uint64_t before_id, int limit, ListSql* q) {
  if (before_ms != 0) {
    q->sql += " AND (received_ms, id) < (?, ?)";
    q->params.integer(before_ms);
    q->params.integer(static_cast<int64_t>(before_id));
  }
  q->sql += " ORDER BY received_ms DESC, id DESC LIMIT ?";
  q->params.integer(clamp_list_limit(limit));
}

}  // namespace

bool list_filters(const ListQuery& query) {
  return !query.cpu.empty() || !query.os.empty() || !query.compiler.empty() ||
         !query.version.empty() || query.threads != 0;
}

ListSql list_window_sql(const StoreBackend& b, const ListQuery& query) {
  ListSql q;
  q.sql = "SELECT received_ms, id FROM results WHERE 1 = 1";
  if (!query.include_held) q.sql += " AND held = 0";
  if (query.before_ms != 0) {
    q.sql += " AND (received_ms, id) < (?, ?)";
    q.params.integer(query.before_ms);
    q.params.integer(static_cast<int64_t>(query.before_id));
  }
  q.sql += " ORDER BY received_ms DESC, id DESC LIMIT 1 OFFSET ?";
  q.params.integer(std::max(query.examine, 1) - 1);
  q.sql = with_placeholders(b, q.sql);
  return q;
}

ListSql list_sql(const StoreBackend& b, const ListQuery& query, const ListEnd* bound) {
  ListSql q;
  q.sql = select_results(ColumnSet::read_back) + " WHERE 1 = 1";
  if (!query.include_held) q.sql += " AND held = 0";
  std::string cells = std::string("SELECT CAST(coalesce(sum(counted") +
                      (query.include_held ? " + held" : "") + "), 0) AS BIGINT) FROM cells WHERE 1 = 1";
  // Each filter goes into both statements (the cells name the version
  // otherwise), its value into both lists.
  const auto filter = [&](const std::string& in_results, const std::string& in_cells,
                          const DbParams& value) {
    q.sql += in_results;
    cells += in_cells;
    q.params.items.push_back(value.items[0]);
    q.cells_params.items.push_back(value.items[0]);
  };
  DbParams value;
  if (!query.cpu.empty()) {
    value.text(model_key(query.cpu));
    const std::string clause = std::string(" AND ") + b.substring_position + "(model_key, ?) > 0";
    filter(clause, clause, value);
  }
  if (!query.os.empty()) {
    value.items.clear();
    value.bytes(query.os);
    filter(" AND operating_system = ?", " AND operating_system = ?", value);
  }
  if (!query.compiler.empty()) {
    value.items.clear();
    value.bytes(query.compiler);
    filter(" AND compiler = ?", " AND compiler = ?", value);
  }
  if (!query.version.empty()) {
    value.items.clear();
    value.text(query.version);
    // Newest first along results_newest, not every row of the version
    // sorted: the version's indexes lead with it.
    filter(std::string(" AND ") + b.not_indexed + "sarvolin_version = ?", " AND version = ?",
           value);
  }
  if (query.threads != 0) {
    value.items.clear();
    value.integer(query.threads);
    filter(" AND cpu_threads = ?", " AND cpu_threads = ?", value);
  }
  if (bound != nullptr) {
    q.sql += " AND (received_ms, id) >= (?, ?)";
    q.params.integer(bound->before_ms);
    q.params.integer(static_cast<int64_t>(bound->before_id));
  }
  newest_first_page(query.before_ms, query.before_id, query.limit, &q);
  q.sql = with_placeholders(b, q.sql);
  if (!q.cells_params.items.empty()) q.cells_count = with_placeholders(b, cells);
  return q;
}

ListSql held_sql(const StoreBackend& b, const HeldQuery& query) {
  ListSql q;
  // Along results_version_held alone: the filters are kept off the other
  // indexes (which hold a model's rows by `held` = 1 or 2 apart, so that
  // none of them gives both kinds in arrival order).
  q.sql = select_results(ColumnSet::read_back) + " WHERE sarvolin_version = ? AND held <> 0";
  q.params.text(query.version);
  if (query.model_key) {
    q.sql += std::string(" AND ") + b.not_indexed + "model_key = ?";
    q.params.text(*query.model_key);
  }
  if (!query.os.empty()) {
    q.sql += std::string(" AND ") + b.not_indexed + "operating_system = ?";
    q.params.bytes(query.os);
  }
  if (!query.compiler.empty()) {
    q.sql += std::string(" AND ") + b.not_indexed + "compiler = ?";
    q.params.bytes(query.compiler);
  }
  if (query.threads != 0) {
    q.sql += std::string(" AND ") + b.not_indexed + "cpu_threads = ?";
    q.params.integer(query.threads);
  }
  newest_first_page(query.before_ms, query.before_id, query.limit, &q);
  q.sql = with_placeholders(b, q.sql);
  return q;
}

ListSql near_sql(const StoreBackend& b, const NearQuery& query) {
  ListSql q;
  // Along results_model_score, from the row's place outward.
  q.sql = select_results(ColumnSet::read_back) +
          " WHERE model_key = ? AND sarvolin_version = ? AND held = 0 AND (score, id) " +
          (query.above ? "> (?, ?) ORDER BY score, id" : "< (?, ?) ORDER BY score DESC, id DESC") +
          " LIMIT ?";
  q.params.text(query.model_key);
  q.params.text(query.version);
  q.params.real(query.score);
  q.params.integer(static_cast<int64_t>(query.id));
  q.params.integer(clamp_list_limit(query.limit));
  q.sql = with_placeholders(b, q.sql);
  return q;
}

ListSql model_list_sql(const StoreBackend& b, const ModelListQuery& query) {
  // The key column of each order, in ModelOrder's order: the second column
  // after (model_key, sarvolin_version, held) of results_model_score,
  // results_model_arrival, results_model_threads and results_model_memory.
  static const char* const kKeys[] = {"score", "received_ms", "cpu_threads", "memory_mb"};
  const std::string key = kKeys[static_cast<int>(query.order)];
  ListSql q;
  q.sql = select_results(ColumnSet::read_back) +
          " WHERE model_key = ? AND sarvolin_version = ? AND held = 0";
  q.params.text(query.model_key);
  q.params.text(query.version);
  if (query.resumes) {
    const char* past = query.descending ? (query.inclusive ? "<=" : "<")
                                        : (query.inclusive ? ">=" : ">");
    q.sql += " AND (" + key + ", id) " + past + " (?, ?)";
    const StoredResult& from = query.from;
    switch (query.order) {
      case ModelOrder::score: q.params.real(from.submission.score); break;
      case ModelOrder::received: q.params.integer(from.received_ms); break;
      case ModelOrder::threads: q.params.integer(from.submission.cpu_threads); break;
      case ModelOrder::memory: q.params.integer(from.submission.memory_mb); break;
    }
    q.params.integer(static_cast<int64_t>(from.id));
  }
  const char* way = query.descending ? " DESC" : "";
  q.sql += " ORDER BY " + key + way + ", id" + way + " LIMIT ?";
  q.params.integer(clamp_list_limit(query.limit));
  q.sql = with_placeholders(b, q.sql);
  return q;
}
