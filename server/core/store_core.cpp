// The store's core: the statements, the schema, opening and closing, the
// connection pool and every call but the writer's batches, written once for
// both backends.

#include "store_core.h"

#include <chrono>
#include <thread>

#include "cpu_model.h"
#include "db_target.h"

namespace {

// Idle pooled connections kept open; more are opened when needed.
constexpr std::size_t kIdleConnections = 8;
// The listing's page size bounds.
constexpr int kMaxListLimit = 500;

int clamp_list_limit(int limit) {
  return limit < 1 ? 1 : limit > kMaxListLimit ? kMaxListLimit : limit;
}

// The statements' one text each, by StoreSql; `?` marks the parameters.
std::string statement_text(StoreSql slot) {
  switch (slot) {
    case StoreSql::get:
      return select_results(ColumnSet::read_back) + " WHERE id = ?";
    case StoreSql::scores:
      return "SELECT score FROM results WHERE model_key = ? AND sarvolin_version = ?"
             " AND held = 0 ORDER BY score";
    case StoreSql::remove:
      return "DELETE FROM results WHERE id = ? AND token_hash = ?";
    case StoreSql::purge_chunk:
      return "UPDATE results SET address_hash = NULL WHERE id IN (SELECT id FROM results"
             " WHERE received_ms < ? AND address_hash IS NOT NULL ORDER BY received_ms LIMIT ?)";
    case StoreSql::healthy:
      return "SELECT count(*) FROM results WHERE id = 0";
    case StoreSql::peers:
      return "SELECT received_ms, id, score FROM results WHERE model_key = ?"
             " AND sarvolin_version = ? AND held = 0 ORDER BY received_ms DESC LIMIT ?";
    case StoreSql::held:
      return "SELECT id, received_ms, cpu_cores, cpu_threads, score FROM results"
             " WHERE model_key = ? AND sarvolin_version = ? AND held = 1"
             " ORDER BY received_ms DESC LIMIT ?";
    case StoreSql::counted_sample:
      return "SELECT sarvolin_version, model_key, score, cpu_threads FROM results"
             " WHERE held = 0 ORDER BY received_ms DESC LIMIT ?";
    case StoreSql::insert_one:
      return insert_rows_text(1);
    case StoreSql::prune_changes:
      return "DELETE FROM pages_changes WHERE seq <= (SELECT max(seq) FROM pages_changes) - ?";
    case StoreSql::count:
      break;
  }
  return "";
}

// Step 1 is the table; step 2 the indexes of the listing (newest first, all
// or shown only), of the replay check and of the model statistics; step 3
// the index of the address purge, which holds only the rows that still
// have a hash, so that a purge reads the rows it forgets and never again
// the ones it already has; step 4 the pages' change log: the id of every
// result inserted, removed or re-judged, in order, which the pages read to
// follow the table without reading it all again (the writer prunes it).
// Step 4 may find the log made by an older server's pages.
constexpr const char* kSqliteChangeLog =
    "CREATE TABLE IF NOT EXISTS pages_changes("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS pages_note_insert AFTER INSERT ON results"
    " BEGIN INSERT INTO pages_changes(id) VALUES (NEW.id); END;"
    "CREATE TRIGGER IF NOT EXISTS pages_note_update"
    " AFTER UPDATE OF held, held_reason, score, model_key, sarvolin_version ON results"
    " BEGIN INSERT INTO pages_changes(id) VALUES (NEW.id); END;"
    "CREATE TRIGGER IF NOT EXISTS pages_note_delete AFTER DELETE ON results"
    " BEGIN INSERT INTO pages_changes(id) VALUES (OLD.id); END";
constexpr const char* kPostgresqlChangeLog =
    "CREATE TABLE IF NOT EXISTS pages_changes(seq BIGSERIAL PRIMARY KEY, id BIGINT NOT NULL);"
    "CREATE OR REPLACE FUNCTION pages_note_change() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'DELETE' THEN INSERT INTO pages_changes(id) VALUES (OLD.id);"
    "  ELSE INSERT INTO pages_changes(id) VALUES (NEW.id); END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE TRIGGER pages_note_change"
    " AFTER INSERT OR DELETE OR UPDATE OF held, held_reason, score, model_key, sarvolin_version"
    " ON results FOR EACH ROW EXECUTE FUNCTION pages_note_change()";

}  // namespace

const SchemaStep kSchemaSteps[] = {
    {1,
     "CREATE TABLE results ("
     " id INTEGER PRIMARY KEY,"
     " cpu TEXT NOT NULL,"
     " model_key TEXT NOT NULL,"
     " cpu_cores INTEGER NOT NULL,"
     " cpu_threads INTEGER NOT NULL,"
     " memory_mb INTEGER NOT NULL,"
     " operating_system TEXT NOT NULL,"
     " compiler TEXT NOT NULL,"
     " sarvolin_version TEXT NOT NULL,"
     " score REAL NOT NULL,"
     " duration_ms INTEGER NOT NULL,"
     " received_ms INTEGER NOT NULL,"
     " held INTEGER NOT NULL DEFAULT 0,"
     " held_reason TEXT NOT NULL DEFAULT '',"
     " address_hash TEXT,"
     " body_digest TEXT NOT NULL,"
     " token_hash TEXT NOT NULL)",
     "CREATE TABLE results ("
     " id BIGINT PRIMARY KEY,"
     " cpu BYTEA NOT NULL,"
     " model_key TEXT NOT NULL,"
     " cpu_cores BIGINT NOT NULL,"
     " cpu_threads BIGINT NOT NULL,"
     " memory_mb BIGINT NOT NULL,"
     " operating_system BYTEA NOT NULL,"
     " compiler BYTEA NOT NULL,"
     " sarvolin_version TEXT NOT NULL,"
     " score DOUBLE PRECISION NOT NULL,"
     " duration_ms BIGINT NOT NULL,"
     " received_ms BIGINT NOT NULL,"
     " held SMALLINT NOT NULL DEFAULT 0,"
     " held_reason TEXT NOT NULL DEFAULT '',"
     " address_hash TEXT,"
     " body_digest TEXT NOT NULL,"
     " token_hash TEXT NOT NULL)"},
    {2,
     "CREATE INDEX results_newest ON results (received_ms, id);"
     "CREATE INDEX results_shown_newest ON results (held, received_ms, id);"
     "CREATE INDEX results_replay ON results (address_hash, body_digest, received_ms);"
     "CREATE INDEX results_model ON results (model_key, sarvolin_version, held, received_ms, "
     "score);",
     "CREATE INDEX results_newest ON results (received_ms, id);"
     "CREATE INDEX results_shown_newest ON results (held, received_ms, id);"
     "CREATE INDEX results_replay ON results (address_hash, body_digest, received_ms);"
     "CREATE INDEX results_model ON results (model_key, sarvolin_version, held, received_ms, "
     "score);"},
    {3, "CREATE INDEX results_address_due ON results (received_ms) WHERE address_hash IS NOT NULL",
     "CREATE INDEX results_address_due ON results (received_ms) WHERE address_hash IS NOT NULL"},
    {4, kSqliteChangeLog, kPostgresqlChangeLog},
#ifdef SARVOLIN_MADE_UP_COLUMN
    // The column test's build only: its made-up column (result_columns.cpp).
    {5, "ALTER TABLE results ADD COLUMN made_up TEXT NOT NULL DEFAULT ''",
     "ALTER TABLE results ADD COLUMN made_up TEXT NOT NULL DEFAULT ''"},
#endif
};
const int kSchemaStepCount = sizeof kSchemaSteps / sizeof kSchemaSteps[0];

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

std::unique_lock<std::mutex> take_write_turn(Store* st, bool counted) {
  if (!st->backend->one_writer) return {};
  if (!counted) return std::unique_lock<std::mutex>(st->write_turn);
  ++st->writes_waiting;
  std::unique_lock<std::mutex> turn(st->write_turn);
  --st->writes_waiting;
  return turn;
}

void reconnect(Store* st, DbConnection* conn) {
  st->backend->disconnect(conn);
  std::string error;
  if (!st->backend->connect(st->target, false, conn, &error)) conn->cause = one_line(error);
}

StoreStatus failure_of(const DbConnection& conn) {
  // Every failing call records its cause; an empty one is this program's
  // fault, and still says that the database call failed.
  return {StoreCode::failed, conn.cause.empty() ? "the database call failed" : conn.cause};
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
    if (!b.exec(conn, step.*b.schema))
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

// Runs `work` on a pooled connection. A connection whose link broke (a
// database restart: every pooled one still looks open until it is used)
// is opened again and `work` runs once more; failed, with the last
// attempt's cause, if that fails too.
template <typename Work>
StoreStatus with_connection(Store* st, Work work) {
  std::string error;
  DbConnection* conn = take_connection(st, &error);
  if (conn == nullptr) return {StoreCode::failed, one_line(error)};
  conn->cause.clear();
  bool ok = work(conn);
  if (!ok && st->backend->lost(*conn)) {
    reconnect(st, conn);
    ok = work(conn);
  }
  StoreStatus status = ok ? StoreStatus{} : failure_of(*conn);
  give_back(st, conn);
  return status;
}

// `status`, or not_found when it is ok but nothing was there.
StoreStatus found_or_not(StoreStatus status, bool found) {
  if (status.code == StoreCode::ok && !found) status.code = StoreCode::not_found;
  return status;
}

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
  stop_group_commit(&st->commit);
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

// The listing's SQL from fixed pieces, and its parameters in order.
struct ListSql {
  std::string sql;
  DbParams params;
};

ListSql list_sql(const StoreBackend& b, const ListQuery& query) {
  ListSql q;
  q.sql = select_results(ColumnSet::read_back) + " WHERE 1 = 1";
  if (!query.include_held) q.sql += " AND held = 0";
  if (query.before_ms != 0) {
    q.sql += " AND (received_ms, id) < (?, ?)";
    q.params.integer(query.before_ms);
    q.params.integer(static_cast<int64_t>(query.before_id));
  }
  if (!query.cpu.empty()) {
    q.sql += std::string(" AND ") + b.substring_position + "(model_key, ?) > 0";
    q.params.text(model_key(query.cpu));
  }
  if (!query.os.empty()) {
    q.sql += " AND operating_system = ?";
    q.params.bytes(query.os);
  }
  if (!query.compiler.empty()) {
    q.sql += " AND compiler = ?";
    q.params.bytes(query.compiler);
  }
  if (!query.version.empty()) {
    q.sql += " AND sarvolin_version = ?";
    q.params.text(query.version);
  }
  if (query.threads != 0) {
    q.sql += " AND cpu_threads = ?";
    q.params.integer(query.threads);
  }
  q.sql += " ORDER BY received_ms DESC, id DESC LIMIT ?";
  q.params.integer(clamp_list_limit(query.limit));
  q.sql = with_placeholders(b, q.sql);
  return q;
}

StoreStatus store_list(Store* st, const ListQuery& query, std::vector<StoredResult>* out) {
  const StoreBackend& b = *st->backend;
  const ListSql q = list_sql(b, query);
  return with_connection(st, [&](DbConnection* conn) {
    out->clear();
    return query_rows(b, conn, StoreSql::count, q.sql, q.params, [&](const DbCursor& c) {
      out->emplace_back();
      b.result_row(c, &out->back());
    });
  });
}

StoreStatus store_scores(Store* st, const std::string& model_key, const std::string& version,
                         std::vector<double>* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.text(model_key);
  p.text(version);
  return with_connection(st, [&](DbConnection* conn) {
    out->clear();
    return query_rows(b, conn, StoreSql::scores, sql_of(st, StoreSql::scores), p,
                      [&](const DbCursor& c) { out->push_back(b.real(c, 0)); });
  });
}

StoreStatus store_remove(Store* st, uint64_t id, const std::string& token_hash) {
  DbParams p;
  p.integer(static_cast<int64_t>(id));
  p.text(token_hash);
  bool removed = false;
  const StoreStatus status = with_connection(st, [&](DbConnection* conn) {
    const std::unique_lock<std::mutex> turn = take_write_turn(st);
    int64_t changed = 0;
    const bool done =
        run_write(*st->backend, conn, StoreSql::remove, sql_of(st, StoreSql::remove), p, &changed);
    removed = done && changed == 1;
    return done;
  });
  return found_or_not(status, removed);
}

// One chunk of the purge, in its own transaction and write turn; the
// number of hashes it forgot goes to `*changed`.
bool purge_chunk(Store* st, DbConnection* conn, const DbParams& p, int64_t* changed) {
  const std::unique_lock<std::mutex> turn = take_write_turn(st, false);
  return run_write(*st->backend, conn, StoreSql::purge_chunk, sql_of(st, StoreSql::purge_chunk), p,
                   changed);
}

StoreStatus store_purge_addresses(Store* st, int64_t cutoff_ms, const std::atomic<bool>* stop) {
  DbParams p;
  p.integer(cutoff_ms);
  p.integer(kPurgeChunkRows);
  return with_connection(st, [&](DbConnection* conn) {
    for (;;) {
      int64_t changed = 0;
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
    .remove = store_remove,
    .purge_addresses = store_purge_addresses,
    .healthy = store_healthy,
    .schema_version = store_schema_version,
    .scores = store_scores,
};


}  // namespace

OpenStore open_store(const std::string& target, std::string* error) {
  DatabaseTarget read;
  if (!read_database_target(target, &read, error)) return {};
  auto* st = new Store;
  st->backend = read.kind == TargetKind::postgresql ? &kPostgresqlBackend : &kSqliteBackend;
  st->target = target;
  for (int i = 0; i < static_cast<int>(StoreSql::count); ++i)
    st->sql.push_back(with_placeholders(*st->backend, statement_text(static_cast<StoreSql>(i))));
  bool ok = st->backend->connect(target, true, &st->writer, error) &&
            st->backend->check_writable(&st->writer, error) && migrate(st, error);
  if (ok && !start_group_commit(&st->commit, st, write_batch, housekeep)) {
    *error = "cannot start the writer thread";
    ok = false;
  }
  if (!ok) {
    close_all(st);
    delete st;
    return {};
  }
  return {&kStoreOps, st};
}

const char* store_backend_name(const Store* store) { return store->backend->name; }
