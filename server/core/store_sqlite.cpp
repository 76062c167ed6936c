// The SQLite backend. One writer connection, owned by the group-commit
// thread, runs every insert; other calls take a connection from a small
// pool (WAL mode lets them read while the writer writes). Commits are
// durable: WAL with synchronous=FULL syncs the log at every commit.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "result_rows.h"
#include "store_common.h"

namespace {

// How long a connection waits for another's write lock before failing:
// long enough for any one batch, short enough that a stuck lock shows.
constexpr int kBusyTimeoutMs = 5000;
// Idle pooled connections kept open; more are opened when needed.
constexpr std::size_t kIdleConnections = 8;

// A prepared statement, finalized when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

bool prepare(sqlite3* db, const char* sql, Statement* out, unsigned flags = 0) {
  return sqlite3_prepare_v3(db, sql, -1, flags, &out->stmt, nullptr) == SQLITE_OK;
}

bool bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool bind_int(sqlite3_stmt* s, int index, int64_t value) {
  return sqlite3_bind_int64(s, index, value) == SQLITE_OK;
}

std::string column_text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  const int bytes = sqlite3_column_bytes(s, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(bytes));
}

// Steps a statement that returns no rows, then resets it for the next use.
bool run_done(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The writer's statements, prepared once.
struct WriterStatements {
  Statement savepoint, release, rollback_to, seen, peers, insert, held, release_hold;
};

struct SqliteStore {
  std::string path;
  sqlite3* writer = nullptr;
  WriterStatements w;
  std::mutex pool_mutex;
  std::vector<sqlite3*> idle;
  GroupCommit commit;
  int version = 0;
  // Every write of this store takes its turn here: the writer's batches,
  // removals and the address purge's chunks. SQLite's own lock is no
  // queue: a write waiting there polls it now and then and could miss every
  // short gap between one chunk and the next until its busy timeout ran
  // out. A chunk ends by letting the writes waiting for a turn go first.
  std::mutex write_turn;
  std::atomic<int> writes_waiting{0};
};

SqliteStore* sqlite_of(Store* store) { return reinterpret_cast<SqliteStore*>(store); }

// The turn of a batch or a removal, ahead of the purge's next chunk.
std::unique_lock<std::mutex> take_write_turn(SqliteStore* st) {
  ++st->writes_waiting;
  std::unique_lock<std::mutex> turn(st->write_turn);
  --st->writes_waiting;
  return turn;
}

sqlite3* open_connection(const std::string& path, bool create, std::string* error) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  // foreign_keys: deferred constraints, if a schema ever has them, are
  // checked at commit rather than silently ignored.
  if (!exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON")) {
    *error = std::string("cannot set up ") + path + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

bool enable_wal(sqlite3* db, std::string* error) {
  Statement s;
  if (!prepare(db, "PRAGMA journal_mode=WAL", &s) || sqlite3_step(s.stmt) != SQLITE_ROW ||
      column_text(s.stmt, 0) != "wal") {
    *error = std::string("cannot switch to WAL mode: ") + sqlite3_errmsg(db);
    return false;
  }
  return true;
}

bool read_user_version(sqlite3* db, int* version) {
  Statement s;
  if (!prepare(db, "PRAGMA user_version", &s) || sqlite3_step(s.stmt) != SQLITE_ROW) return false;
  *version = sqlite3_column_int(s.stmt, 0);
  return true;
}

// Applies the steps after the recorded version in one transaction.
bool migrate(sqlite3* db, int* version, std::string* error) {
  if (!exec(db, "BEGIN IMMEDIATE")) {
    *error = std::string("cannot lock the database: ") + sqlite3_errmsg(db);
    return false;
  }
  int current = 0;
  bool ok = read_user_version(db, &current);
  if (ok && current > latest_schema_version()) {
    exec(db, "ROLLBACK");
    *error = "the database schema (version " + std::to_string(current) +
             ") is newer than this server's (" + std::to_string(latest_schema_version()) + ")";
    return false;
  }
  for (int i = 0; ok && i < kSchemaStepCount; ++i) {
    const SchemaStep& step = kSchemaSteps[i];
    if (step.version <= current) continue;
    // user_version takes no parameter; the number is our own constant.
    const std::string record = "PRAGMA user_version=" + std::to_string(step.version);
    ok = exec(db, step.sqlite) && exec(db, record.c_str());
    if (ok) current = step.version;
  }
  if (!ok || !exec(db, "COMMIT")) {
    *error = std::string("cannot migrate the schema: ") + sqlite3_errmsg(db);
    exec(db, "ROLLBACK");
    return false;
  }
  *version = current;
  return true;
}

bool prepare_writer(SqliteStore* st) {
  const unsigned persistent = SQLITE_PREPARE_PERSISTENT;
  sqlite3* db = st->writer;
  WriterStatements& w = st->w;
  return prepare(db, "SAVEPOINT item", &w.savepoint, persistent) &&
         prepare(db, "RELEASE item", &w.release, persistent) &&
         prepare(db, "ROLLBACK TO item", &w.rollback_to, persistent) &&
         prepare(db,
                 "SELECT 1 FROM results WHERE address_hash = ?1 AND body_digest = ?2"
                 " AND received_ms >= ?3 LIMIT 1",
                 &w.seen, persistent) &&
         prepare(db,
                 "SELECT score FROM results WHERE model_key = ?1 AND sarvolin_version = ?2"
                 " AND held = 0 ORDER BY received_ms DESC LIMIT ?3",
                 &w.peers, persistent) &&
         prepare(db,
                 "INSERT INTO results (id, cpu, model_key, cpu_cores, cpu_threads, memory_mb,"
                 " operating_system, compiler, sarvolin_version, score, duration_ms, received_ms,"
                 " held, held_reason, address_hash, body_digest, token_hash)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
                 &w.insert, persistent) &&
         prepare(db,
                 "SELECT id, cpu_cores, cpu_threads, score FROM results WHERE model_key = ?1"
                 " AND sarvolin_version = ?2 AND held = 1 ORDER BY received_ms DESC LIMIT ?3",
                 &w.held, persistent) &&
         prepare(db, "UPDATE results SET held = 0, held_reason = '' WHERE id = ?1",
                 &w.release_hold, persistent);
}

// The batch statements on the writer connection; `tx` is the SqliteStore.
WriterStatements& writer_of(void* tx) { return static_cast<SqliteStore*>(tx)->w; }

bool sp_savepoint(void* tx) { return run_done(writer_of(tx).savepoint.stmt); }
bool sp_release(void* tx) { return run_done(writer_of(tx).release.stmt); }
bool sp_rollback_to(void* tx) { return run_done(writer_of(tx).rollback_to.stmt); }

bool sp_seen_since(void* tx, const NewResult& r, int64_t since_ms, bool* seen) {
  sqlite3_stmt* s = writer_of(tx).seen.stmt;
  bool ok = bind_text(s, 1, r.address_hash) && bind_text(s, 2, r.body_digest) &&
            bind_int(s, 3, since_ms);
  const int rc = ok ? sqlite3_step(s) : SQLITE_ERROR;
  *seen = rc == SQLITE_ROW;
  ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return ok;
}

bool sp_peer_scores(void* tx, const std::string& model_key, const std::string& version,
                    std::vector<double>* out) {
  sqlite3_stmt* s = writer_of(tx).peers.stmt;
  out->clear();
  int rc = bind_text(s, 1, model_key) && bind_text(s, 2, version) && bind_int(s, 3, kPeerLimit)
               ? sqlite3_step(s)
               : SQLITE_ERROR;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(s)) out->push_back(sqlite3_column_double(s, 0));
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

bool sp_insert_row(void* tx, const NewResult& r, const HoldVerdict& verdict) {
  sqlite3_stmt* s = writer_of(tx).insert.stmt;
  const Submission& sub = r.submission;
  const bool bound =
      bind_int(s, 1, static_cast<int64_t>(r.id)) && bind_text(s, 2, sub.cpu) &&
      bind_text(s, 3, r.model_key) && bind_int(s, 4, sub.cpu_cores) &&
      bind_int(s, 5, sub.cpu_threads) && bind_int(s, 6, sub.memory_mb) &&
      bind_text(s, 7, sub.operating_system) && bind_text(s, 8, sub.compiler) &&
      bind_text(s, 9, sub.sarvolin_version) && sqlite3_bind_double(s, 10, sub.score) == SQLITE_OK &&
      bind_int(s, 11, sub.duration_ms) && bind_int(s, 12, r.received_ms) &&
      bind_int(s, 13, verdict.held ? 1 : 0) && bind_text(s, 14, verdict.reason) &&
      bind_text(s, 15, r.address_hash) && bind_text(s, 16, r.body_digest) &&
      bind_text(s, 17, r.token_hash);
  if (!bound) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return false;
  }
  return run_done(s);
}

bool sp_held_rows(void* tx, const std::string& model_key, const std::string& version,
                  std::vector<HeldRow>* out) {
  sqlite3_stmt* s = writer_of(tx).held.stmt;
  out->clear();
  int rc = bind_text(s, 1, model_key) && bind_text(s, 2, version) && bind_int(s, 3, kRejudgeLimit)
               ? sqlite3_step(s)
               : SQLITE_ERROR;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(s)) {
    HeldRow row;
    row.id = sqlite3_column_int64(s, 0);
    row.submission.cpu_cores = sqlite3_column_int64(s, 1);
    row.submission.cpu_threads = sqlite3_column_int64(s, 2);
    row.submission.score = sqlite3_column_double(s, 3);
    out->push_back(row);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

bool sp_release_hold(void* tx, int64_t id) {
  sqlite3_stmt* s = writer_of(tx).release_hold.stmt;
  return bind_int(s, 1, id) ? run_done(s) : false;
}

const BatchStatements kSqliteBatch = {sp_savepoint,   sp_release,    sp_rollback_to,
                                      sp_seen_since,  sp_peer_scores, sp_insert_row,
                                      sp_held_rows,   sp_release_hold};

bool write_batch(void* backend, const std::vector<PendingInsert*>& batch) {
  SqliteStore* st = static_cast<SqliteStore*>(backend);
  const std::unique_lock<std::mutex> turn = take_write_turn(st);
  if (!exec(st->writer, "BEGIN IMMEDIATE")) return false;
  PeerCache cache;
  for (PendingInsert* p : batch) p->status = run_insert_step(kSqliteBatch, st, *p, &cache);
  if (exec(st->writer, "COMMIT")) return true;
  // A commit that failed (a deferred constraint, a full disk, an I/O error)
  // may leave the transaction open; nothing of it is kept.
  exec(st->writer, "ROLLBACK");
  return false;
}

// Pooled connections for everything but inserts.
sqlite3* take_connection(SqliteStore* st) {
  {
    std::lock_guard<std::mutex> lock(st->pool_mutex);
    if (!st->idle.empty()) {
      sqlite3* db = st->idle.back();
      st->idle.pop_back();
      return db;
    }
  }
  std::string ignored;
  return open_connection(st->path, false, &ignored);
}

void give_back(SqliteStore* st, sqlite3* db) {
  std::lock_guard<std::mutex> lock(st->pool_mutex);
  if (st->idle.size() < kIdleConnections) {
    st->idle.push_back(db);
    return;
  }
  sqlite3_close(db);
}

void close_all(SqliteStore* st) {
  for (sqlite3* db : st->idle) sqlite3_close(db);
  st->idle.clear();
  // The writer's statements go before its connection.
  WriterStatements& w = st->w;
  for (Statement* s : {&w.savepoint, &w.release, &w.rollback_to, &w.seen, &w.peers, &w.insert,
                       &w.held, &w.release_hold}) {
    sqlite3_finalize(s->stmt);
    s->stmt = nullptr;
  }
  sqlite3_close(st->writer);
  st->writer = nullptr;
}

Store* sqlite_open(const std::string& target, std::string* error) {
  auto* st = new SqliteStore;
  st->path = target;
  st->writer = open_connection(target, true, error);
  bool ok = st->writer != nullptr && enable_wal(st->writer, error) &&
            migrate(st->writer, &st->version, error);
  if (ok && !prepare_writer(st)) {
    *error = std::string("cannot prepare the statements: ") + sqlite3_errmsg(st->writer);
    ok = false;
  }
  if (ok && !start_group_commit(&st->commit, write_batch, st)) {
    *error = "cannot start the writer thread";
    ok = false;
  }
  if (!ok) {
    close_all(st);
    delete st;
    return nullptr;
  }
  return reinterpret_cast<Store*>(st);
}

void sqlite_close(Store* store) {
  SqliteStore* st = sqlite_of(store);
  stop_group_commit(&st->commit);
  close_all(st);
  delete st;
}

InsertStatus sqlite_insert(Store* store, const NewResult& result, int64_t replay_window_ms) {
  return insert_in_group(&sqlite_of(store)->commit, result, replay_window_ms);
}

// Runs `work` on a pooled connection; false if none could be had.
template <typename Work>
bool with_connection(Store* store, Work work) {
  SqliteStore* st = sqlite_of(store);
  sqlite3* db = take_connection(st);
  if (db == nullptr) return false;
  const bool ok = work(db);
  give_back(st, db);
  return ok;
}

bool sqlite_get(Store* store, uint64_t id, StoredResult* out) {
  return with_connection(store, [&](sqlite3* db) {
    Statement s;
    const std::string sql = std::string("SELECT ") + kResultColumns + " FROM results WHERE id = ?1";
    if (!prepare(db, sql.c_str(), &s) || !bind_int(s.stmt, 1, static_cast<int64_t>(id)) ||
        sqlite3_step(s.stmt) != SQLITE_ROW)
      return false;
    read_sqlite_result_row(s.stmt, out);
    return true;
  });
}

// The listing's SQL from fixed pieces, and its parameters in order.
struct ListSql {
  std::string sql;
  std::vector<std::string> texts;  // bound as ?1.. in the order of `order`
  std::vector<int64_t> ints;
  std::vector<bool> is_text;       // one entry per parameter
};

void add_text(ListSql* q, const char* clause, const std::string& value) {
  q->sql += clause;
  q->sql += std::to_string(q->is_text.size() + 1);
  q->texts.push_back(value);
  q->is_text.push_back(true);
}

void add_int(ListSql* q, const char* clause, int64_t value) {
  q->sql += clause;
  q->sql += std::to_string(q->is_text.size() + 1);
  q->ints.push_back(value);
  q->is_text.push_back(false);
}

ListSql list_sql(const ListQuery& query) {
  ListSql q;
  q.sql = std::string("SELECT ") + kResultColumns + " FROM results WHERE 1 = 1";
  if (!query.include_held) q.sql += " AND held = 0";
  if (query.before_ms != 0) {
    add_int(&q, " AND (received_ms, id) < (?", query.before_ms);
    add_int(&q, ", ?", static_cast<int64_t>(query.before_id));
    q.sql += ")";
  }
  if (!query.cpu.empty()) {
    add_text(&q, " AND instr(model_key, ?", cpu_filter_text(query.cpu));
    q.sql += ") > 0";
  }
  if (!query.os.empty()) add_text(&q, " AND operating_system = ?", query.os);
  if (!query.compiler.empty()) add_text(&q, " AND compiler = ?", query.compiler);
  if (!query.version.empty()) add_text(&q, " AND sarvolin_version = ?", query.version);
  if (query.threads != 0) add_int(&q, " AND cpu_threads = ?", query.threads);
  q.sql += " ORDER BY received_ms DESC, id DESC";
  add_int(&q, " LIMIT ?", clamp_list_limit(query.limit));
  return q;
}

bool bind_list(sqlite3_stmt* s, const ListSql& q) {
  std::size_t text = 0, number = 0;
  for (std::size_t i = 0; i < q.is_text.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    const bool ok = q.is_text[i] ? bind_text(s, index, q.texts[text++])
                                 : bind_int(s, index, q.ints[number++]);
    if (!ok) return false;
  }
  return true;
}

bool sqlite_list(Store* store, const ListQuery& query, std::vector<StoredResult>* out) {
  out->clear();
  const ListSql q = list_sql(query);
  return with_connection(store, [&](sqlite3* db) {
    Statement s;
    if (!prepare(db, q.sql.c_str(), &s) || !bind_list(s.stmt, q)) return false;
    int rc = sqlite3_step(s.stmt);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(s.stmt)) {
      out->emplace_back();
      read_sqlite_result_row(s.stmt, &out->back());
    }
    return rc == SQLITE_DONE;
  });
}

bool sqlite_scores(Store* store, const std::string& model_key, const std::string& version,
                   std::vector<double>* out) {
  out->clear();
  return with_connection(store, [&](sqlite3* db) {
    Statement s;
    if (!prepare(db,
                 "SELECT score FROM results WHERE model_key = ?1 AND sarvolin_version = ?2"
                 " AND held = 0 ORDER BY score",
                 &s) ||
        !bind_text(s.stmt, 1, model_key) || !bind_text(s.stmt, 2, version))
      return false;
    int rc = sqlite3_step(s.stmt);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(s.stmt)) out->push_back(sqlite3_column_double(s.stmt, 0));
    return rc == SQLITE_DONE;
  });
}

bool sqlite_remove(Store* store, uint64_t id, const std::string& token_hash) {
  return with_connection(store, [&](sqlite3* db) {
    Statement s;
    const std::unique_lock<std::mutex> turn = take_write_turn(sqlite_of(store));
    return prepare(db, "DELETE FROM results WHERE id = ?1 AND token_hash = ?2", &s) &&
           bind_int(s.stmt, 1, static_cast<int64_t>(id)) && bind_text(s.stmt, 2, token_hash) &&
           sqlite3_step(s.stmt) == SQLITE_DONE && sqlite3_changes(db) == 1;
  });
}

// One chunk of the purge, in its own transaction, in the write turn; the
// number of hashes it forgot goes to `*changed`.
bool purge_chunk(SqliteStore* st, sqlite3* db, sqlite3_stmt* s, int* changed) {
  std::lock_guard<std::mutex> turn(st->write_turn);
  const int rc = sqlite3_step(s);
  *changed = sqlite3_changes(db);
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

bool sqlite_purge_addresses(Store* store, int64_t cutoff_ms) {
  SqliteStore* st = sqlite_of(store);
  return with_connection(store, [&](sqlite3* db) {
    Statement s;
    if (!prepare(db,
                 "UPDATE results SET address_hash = NULL WHERE id IN (SELECT id FROM results"
                 " WHERE received_ms < ?1 AND address_hash IS NOT NULL"
                 " ORDER BY received_ms LIMIT ?2)",
                 &s) ||
        !bind_int(s.stmt, 1, cutoff_ms) || !bind_int(s.stmt, 2, kPurgeChunkRows))
      return false;
    for (;;) {
      int changed = 0;
      if (!purge_chunk(st, db, s.stmt, &changed)) return false;
      if (changed == 0) return true;
      while (st->writes_waiting.load() > 0) std::this_thread::yield();
    }
  });
}

bool sqlite_healthy(Store* store) {
  return with_connection(store, [&](sqlite3* db) {
    Statement s;
    return prepare(db, "SELECT count(*) FROM results WHERE id = 0", &s) &&
           sqlite3_step(s.stmt) == SQLITE_ROW;
  });
}

int sqlite_schema_version(Store* store) { return sqlite_of(store)->version; }

}  // namespace

const StoreOps kSqliteStoreOps = {
    "sqlite",       sqlite_open,   sqlite_close,           sqlite_insert,
    sqlite_get,     sqlite_list,   sqlite_remove,          sqlite_purge_addresses,
    sqlite_healthy, sqlite_schema_version, sqlite_scores,
};
