// The PostgreSQL backend. One writer connection per process, owned by the
// group-commit thread, runs every insert (its session keeps
// synchronous_commit on, so a commit returns once it is durable); other
// calls take a connection from a small pool, since a libpq connection
// serves one thread at a time. Every statement goes through PQexecParams
// with binary parameters and results: the text fields are BYTEA, so their
// bytes, UTF-8 or not, travel and come back unchanged.

#include <libpq-fe.h>

#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "result_rows.h"
#include "store_common.h"

namespace {

// Type oids from PostgreSQL's catalogue (pg_type), fixed since 7.x.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;
constexpr int kBinary = 1;

constexpr std::size_t kIdleConnections = 8;

// Every server process that opens the database first takes this
// transaction-scoped advisory lock, so that two starting at once never run
// the same migration twice. The number is this program's own.
constexpr const char* kMigrationLockKey = "7306547261727653";

// Parameters in PostgreSQL's binary forms: big-endian integers and floats,
// raw bytes for text and bytea.
struct Params {
  std::vector<std::string> values;
  std::vector<Oid> types;

  void add_int(int64_t value) {
    std::string bytes(8, '\0');
    uint64_t bits = static_cast<uint64_t>(value);
    for (int i = 7; i >= 0; --i, bits >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
    values.push_back(bytes);
    types.push_back(kInt8Oid);
  }
  void add_double(double value) {
    add_int(static_cast<int64_t>(std::bit_cast<uint64_t>(value)));
    types.back() = kFloat8Oid;
  }
  void add_text(const std::string& value) {
    values.push_back(value);
    types.push_back(kTextOid);
  }
  void add_bytes(const std::string& value) {
    values.push_back(value);
    types.push_back(kByteaOid);
  }
};

// A result, cleared when it goes out of scope.
struct Result {
  PGresult* res = nullptr;
  explicit Result(PGresult* r) : res(r) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(res); }
  bool ok() const {
    const ExecStatusType status = PQresultStatus(res);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  int rows() const { return PQntuples(res); }
};

PGresult* exec_params(PGconn* conn, const char* sql, const Params& p) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(p.values.size(), kBinary);
  for (const std::string& v : p.values) {
    values.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
  }
  return PQexecParams(conn, sql, static_cast<int>(p.values.size()), p.types.data(), values.data(),
                      lengths.data(), formats.data(), kBinary);
}

bool exec_simple(PGconn* conn, const char* sql) {
  Result r(PQexec(conn, sql));
  return r.ok();
}

struct PgStore {
  std::string target;
  PGconn* writer = nullptr;
  // The writer's statements, prepared on first use: the names PostgreSQL
  // knows them by, by their text. Emptied when the connection is reset.
  std::map<std::string, std::string> prepared;
  std::mutex pool_mutex;
  std::vector<PGconn*> idle;
  GroupCommit commit;
  int version = 0;
};

PgStore* pg_of(Store* store) { return reinterpret_cast<PgStore*>(store); }

void ignore_notice(void*, const char*) {}

// A connection attempt gives up after this many seconds unless the target
// says otherwise, so that requests do not hang on an unreachable server.
constexpr const char* kConnectTimeoutSeconds = "10";

PGconn* connect(const std::string& target, std::string* error) {
  // Keywords before the expanded dbname are overridden by the target's own.
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {kConnectTimeoutSeconds, target.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    *error = std::string("cannot connect to PostgreSQL: ") +
             (conn ? PQerrorMessage(conn) : "out of memory");
    PQfinish(conn);
    return nullptr;
  }
  // The server's notices ("already exists, skipping") are not errors and
  // would only clutter the program's standard error.
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  // Durability is the server's synchronous commit, stated here rather than
  // trusted to the database's defaults.
  if (PQsetClientEncoding(conn, "UTF8") != 0 ||
      !exec_simple(conn, "SET synchronous_commit = on")) {
    *error = std::string("cannot set up the PostgreSQL session: ") + PQerrorMessage(conn);
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

// A connection that broke (server restart, network) is reset before use.
bool usable(PGconn* conn) {
  if (PQstatus(conn) == CONNECTION_OK) return true;
  PQreset(conn);
  return PQstatus(conn) == CONNECTION_OK && PQsetClientEncoding(conn, "UTF8") == 0 &&
         exec_simple(conn, "SET synchronous_commit = on");
}

bool migrate(PGconn* conn, int* version, std::string* error) {
  const auto fail = [&](const std::string& what) {
    *error = what + ": " + PQerrorMessage(conn);
    exec_simple(conn, "ROLLBACK");
    return false;
  };
  const std::string lock = std::string("SELECT pg_advisory_xact_lock(") + kMigrationLockKey + ")";
  if (!exec_simple(conn, "BEGIN") || !exec_simple(conn, lock.c_str()))
    return fail("cannot lock the schema");
  if (!exec_simple(conn, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"))
    return fail("cannot create schema_version");
  int current = 0;
  {
    Result r(PQexec(conn, "SELECT version FROM schema_version"));
    if (!r.ok()) return fail("cannot read schema_version");
    if (r.rows() == 0 && !exec_simple(conn, "INSERT INTO schema_version VALUES (0)"))
      return fail("cannot record the schema version");
    if (r.rows() > 0) current = std::atoi(PQgetvalue(r.res, 0, 0));
  }
  if (current > latest_schema_version()) {
    exec_simple(conn, "ROLLBACK");
    *error = "the database schema (version " + std::to_string(current) +
             ") is newer than this server's (" + std::to_string(latest_schema_version()) + ")";
    return false;
  }
  for (int i = 0; i < kSchemaStepCount; ++i) {
    const SchemaStep& step = kSchemaSteps[i];
    if (step.version <= current) continue;
    if (!exec_simple(conn, step.postgresql))
      return fail("cannot apply schema step " + std::to_string(step.version));
    Params p;
    p.add_int(step.version);
    Result recorded(exec_params(conn, "UPDATE schema_version SET version = $1", p));
    if (!recorded.ok()) return fail("cannot record schema step " + std::to_string(step.version));
    current = step.version;
  }
  Result commit(PQexec(conn, "COMMIT"));
  if (!commit.ok() || std::strcmp(PQcmdStatus(commit.res), "COMMIT") != 0)
    return fail("cannot commit the schema");
  *version = current;
  return true;
}

// The batch statements on the writer connection; `tx` is the PgStore.

// Runs `sql` on the writer as a prepared statement, prepared once.
PGresult* exec_writer(void* tx, const char* sql, const Params& p) {
  PgStore* st = static_cast<PgStore*>(tx);
  auto it = st->prepared.find(sql);
  if (it == st->prepared.end()) {
    const std::string name = "w" + std::to_string(st->prepared.size());
    Result prepared(PQprepare(st->writer, name.c_str(), sql, static_cast<int>(p.types.size()),
                              p.types.data()));
    if (!prepared.ok()) return PQmakeEmptyPGresult(st->writer, PGRES_FATAL_ERROR);
    it = st->prepared.emplace(sql, name).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(p.values.size(), kBinary);
  for (const std::string& v : p.values) {
    values.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
  }
  return PQexecPrepared(st->writer, it->second.c_str(), static_cast<int>(p.values.size()),
                        values.data(), lengths.data(), formats.data(), kBinary);
}

bool run(void* tx, const char* sql, const Params& p) {
  Result r(exec_writer(tx, sql, p));
  return r.ok();
}

// No savepoints here: each costs a round trip, twice per insert. An insert
// whose statements fail aborts the whole transaction instead, and
// write_batch runs the batch again without it.
bool pg_no_savepoint(void*) { return true; }

bool pg_seen_since(void* tx, const NewResult& r, int64_t since_ms, bool* seen) {
  // The batch holds the lock on this body's key (lock_bodies), so this
  // statement's snapshot includes any copy another writer committed.
  Params p;
  p.add_text(r.address_hash);
  p.add_text(r.body_digest);
  p.add_int(since_ms);
  Result res(exec_writer(tx,
                         "SELECT 1 FROM results WHERE address_hash = $1 AND body_digest = $2"
                         " AND received_ms >= $3 LIMIT 1",
                         p));
  *seen = res.ok() && res.rows() > 0;
  return res.ok();
}

bool pg_peer_scores(void* tx, const std::string& model_key, const std::string& version,
                    std::vector<double>* out) {
  Params p;
  p.add_text(model_key);
  p.add_text(version);
  p.add_int(kPeerLimit);
  Result res(exec_writer(tx,
                         "SELECT score FROM results WHERE model_key = $1 AND sarvolin_version = $2"
                         " AND held = 0 ORDER BY received_ms DESC LIMIT $3",
                         p));
  out->clear();
  for (int i = 0; res.ok() && i < res.rows(); ++i) out->push_back(pg_binary_double(res.res, i, 0));
  return res.ok();
}

bool pg_insert_row(void* tx, const NewResult& r, const HoldVerdict& verdict) {
  const Submission& s = r.submission;
  Params p;
  p.add_int(static_cast<int64_t>(r.id));
  p.add_bytes(s.cpu);
  p.add_text(r.model_key);
  p.add_int(s.cpu_cores);
  p.add_int(s.cpu_threads);
  p.add_int(s.memory_mb);
  p.add_bytes(s.operating_system);
  p.add_bytes(s.compiler);
  p.add_text(s.sarvolin_version);
  p.add_double(s.score);
  p.add_int(s.duration_ms);
  p.add_int(r.received_ms);
  p.add_int(verdict.held ? 1 : 0);
  p.add_text(verdict.reason);
  p.add_text(r.address_hash);
  p.add_text(r.body_digest);
  p.add_text(r.token_hash);
  return run(tx,
             "INSERT INTO results (id, cpu, model_key, cpu_cores, cpu_threads, memory_mb,"
             " operating_system, compiler, sarvolin_version, score, duration_ms, received_ms,"
             " held, held_reason, address_hash, body_digest, token_hash)"
             " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)",
             p);
}

bool pg_held_rows(void* tx, const std::string& model_key, const std::string& version,
                  std::vector<HeldRow>* out) {
  Params p;
  p.add_text(model_key);
  p.add_text(version);
  p.add_int(kRejudgeLimit);
  Result res(exec_writer(tx,
                         "SELECT id, cpu_cores, cpu_threads, score FROM results WHERE model_key = $1"
                         " AND sarvolin_version = $2 AND held = 1 ORDER BY received_ms DESC LIMIT $3",
                         p));
  out->clear();
  for (int i = 0; res.ok() && i < res.rows(); ++i) {
    HeldRow row;
    row.id = pg_binary_int(res.res, i, 0);
    row.submission.cpu_cores = pg_binary_int(res.res, i, 1);
    row.submission.cpu_threads = pg_binary_int(res.res, i, 2);
    row.submission.score = pg_binary_double(res.res, i, 3);
    out->push_back(row);
  }
  return res.ok();
}

bool pg_release_hold(void* tx, int64_t id) {
  Params p;
  p.add_int(id);
  return run(tx, "UPDATE results SET held = 0, held_reason = '' WHERE id = $1", p);
}

const BatchStatements kPostgresqlBatch = {pg_no_savepoint, pg_no_savepoint, pg_no_savepoint,
                                          pg_seen_since,  pg_peer_scores, pg_insert_row,
                                          pg_held_rows,   pg_release_hold};

// Server processes sharing the database each have a writer: without a
// lock, two could both find no earlier copy of one body and both store it.
// The batch first takes a transaction-scoped advisory lock on each of its
// bodies' keys, in one statement and in sorted order (so two writers never
// wait for each other in a circle); each replay check after it is a
// statement of its own, with a snapshot taken after the wait.
bool lock_bodies(PgStore* st, const std::vector<PendingInsert*>& batch) {
  // A text array literal: the keys are hex digits and a colon, which need
  // no quoting.
  std::string keys = "{";
  for (const PendingInsert* p : batch) {
    if (keys.size() > 1) keys += ",";
    keys += p->result->address_hash + ":" + p->result->body_digest;
  }
  keys += "}";
  const char* values[] = {keys.c_str()};
  Result r(PQexecParams(st->writer,
                        "SELECT pg_advisory_xact_lock(hashtextextended(k, 0))"
                        " FROM (SELECT DISTINCT k FROM unnest($1::text[]) AS k ORDER BY k) AS keys",
                        1, nullptr, values, nullptr, nullptr, 0));
  return r.ok();
}

// One transaction for `todo`; the index of an insert that failed (its
// statements aborted the transaction, which is then rolled back), or -1
// once the transaction ran to its COMMIT, with `*committed` its outcome.
long run_transaction(PgStore* st, const std::vector<PendingInsert*>& todo, bool* committed) {
  *committed = false;
  if (!exec_simple(st->writer, "BEGIN")) return -1;
  if (!lock_bodies(st, todo)) {
    exec_simple(st->writer, "ROLLBACK");
    return -1;
  }
  PeerCache cache;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    todo[i]->status = run_insert_step(kPostgresqlBatch, st, *todo[i], &cache);
    if (todo[i]->status == InsertStatus::failed) {
      exec_simple(st->writer, "ROLLBACK");
      return static_cast<long>(i);
    }
  }
  // COMMIT of a transaction that failed answers "ROLLBACK" with success
  // status, so the command tag is what tells a commit.
  Result commit(PQexec(st->writer, "COMMIT"));
  *committed = commit.ok() && std::strcmp(PQcmdStatus(commit.res), "COMMIT") == 0;
  if (!*committed && PQtransactionStatus(st->writer) != PQTRANS_IDLE)
    exec_simple(st->writer, "ROLLBACK");
  return -1;
}

bool write_batch(void* backend, const std::vector<PendingInsert*>& batch) {
  PgStore* st = static_cast<PgStore*>(backend);
  if (PQstatus(st->writer) != CONNECTION_OK) st->prepared.clear();  // a reset forgets them
  if (!usable(st->writer)) return false;
  std::vector<PendingInsert*> todo = batch;
  for (;;) {
    bool committed = false;
    const long failed = run_transaction(st, todo, &committed);
    if (failed < 0) return committed;
    // The failed insert stays failed; the others run again without it.
    todo.erase(todo.begin() + failed);
    if (todo.empty()) return true;
    if (PQstatus(st->writer) != CONNECTION_OK) return false;
  }
}

PGconn* take_connection(PgStore* st) {
  {
    std::lock_guard<std::mutex> lock(st->pool_mutex);
    if (!st->idle.empty()) {
      PGconn* conn = st->idle.back();
      st->idle.pop_back();
      if (usable(conn)) return conn;
      PQfinish(conn);
    }
  }
  std::string ignored;
  return connect(st->target, &ignored);
}

void give_back(PgStore* st, PGconn* conn) {
  std::lock_guard<std::mutex> lock(st->pool_mutex);
  if (st->idle.size() < kIdleConnections && PQstatus(conn) == CONNECTION_OK &&
      PQtransactionStatus(conn) == PQTRANS_IDLE) {
    st->idle.push_back(conn);
    return;
  }
  PQfinish(conn);
}

template <typename Work>
bool with_connection(Store* store, Work work) {
  PgStore* st = pg_of(store);
  PGconn* conn = take_connection(st);
  if (conn == nullptr) return false;
  const bool ok = work(conn);
  give_back(st, conn);
  return ok;
}

void close_all(PgStore* st) {
  for (PGconn* conn : st->idle) PQfinish(conn);
  st->idle.clear();
  PQfinish(st->writer);
  st->writer = nullptr;
}

Store* pg_open(const std::string& target, std::string* error) {
  auto* st = new PgStore;
  st->target = target;
  st->writer = connect(target, error);
  bool ok = st->writer != nullptr && migrate(st->writer, &st->version, error);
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

void pg_close(Store* store) {
  PgStore* st = pg_of(store);
  stop_group_commit(&st->commit);
  close_all(st);
  delete st;
}

InsertStatus pg_insert(Store* store, const NewResult& result, int64_t replay_window_ms) {
  return insert_in_group(&pg_of(store)->commit, result, replay_window_ms);
}

bool pg_get(Store* store, uint64_t id, StoredResult* out) {
  const std::string sql = std::string("SELECT ") + kResultColumns + " FROM results WHERE id = $1";
  Params p;
  p.add_int(static_cast<int64_t>(id));
  return with_connection(store, [&](PGconn* conn) {
    Result r(exec_params(conn, sql.c_str(), p));
    if (!r.ok() || r.rows() != 1) return false;
    read_pg_result_row(r.res, 0, out);
    return true;
  });
}

void add_clause(std::string* sql, Params* p, const char* clause) {
  *sql += clause;
  *sql += std::to_string(p->values.size());
}

bool pg_list(Store* store, const ListQuery& query, std::vector<StoredResult>* out) {
  out->clear();
  std::string sql = std::string("SELECT ") + kResultColumns + " FROM results WHERE TRUE";
  Params p;
  if (!query.include_held) sql += " AND held = 0";
  if (query.before_ms != 0) {
    p.add_int(query.before_ms);
    add_clause(&sql, &p, " AND (received_ms, id) < ($");
    p.add_int(static_cast<int64_t>(query.before_id));
    add_clause(&sql, &p, ", $");
    sql += ")";
  }
  if (!query.cpu.empty()) {
    p.add_text(cpu_filter_text(query.cpu));
    add_clause(&sql, &p, " AND strpos(model_key, $");
    sql += ") > 0";
  }
  if (!query.os.empty()) {
    p.add_bytes(query.os);
    add_clause(&sql, &p, " AND operating_system = $");
  }
  if (!query.compiler.empty()) {
    p.add_bytes(query.compiler);
    add_clause(&sql, &p, " AND compiler = $");
  }
  if (!query.version.empty()) {
    p.add_text(query.version);
    add_clause(&sql, &p, " AND sarvolin_version = $");
  }
  if (query.threads != 0) {
    p.add_int(query.threads);
    add_clause(&sql, &p, " AND cpu_threads = $");
  }
  sql += " ORDER BY received_ms DESC, id DESC";
  p.add_int(clamp_list_limit(query.limit));
  add_clause(&sql, &p, " LIMIT $");
  return with_connection(store, [&](PGconn* conn) {
    Result r(exec_params(conn, sql.c_str(), p));
    if (!r.ok()) return false;
    out->resize(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) read_pg_result_row(r.res, i, &(*out)[static_cast<std::size_t>(i)]);
    return true;
  });
}

bool pg_scores(Store* store, const std::string& model_key, const std::string& version,
               std::vector<double>* out) {
  out->clear();
  Params p;
  p.add_text(model_key);
  p.add_text(version);
  return with_connection(store, [&](PGconn* conn) {
    Result r(exec_params(conn,
                         "SELECT score FROM results WHERE model_key = $1 AND sarvolin_version = $2"
                         " AND held = 0 ORDER BY score",
                         p));
    for (int i = 0; r.ok() && i < r.rows(); ++i) out->push_back(pg_binary_double(r.res, i, 0));
    return r.ok();
  });
}

bool pg_remove(Store* store, uint64_t id, const std::string& token_hash) {
  Params p;
  p.add_int(static_cast<int64_t>(id));
  p.add_text(token_hash);
  return with_connection(store, [&](PGconn* conn) {
    Result r(exec_params(conn, "DELETE FROM results WHERE id = $1 AND token_hash = $2", p));
    return r.ok() && std::strcmp(PQcmdTuples(r.res), "1") == 0;
  });
}

// Row locks let inserts go on beside an UPDATE, but one that forgets a
// million hashes would still be one long transaction holding a million
// row locks and old row versions; chunks keep each one short.
bool pg_purge_addresses(Store* store, int64_t cutoff_ms) {
  Params p;
  p.add_int(cutoff_ms);
  p.add_int(kPurgeChunkRows);
  return with_connection(store, [&](PGconn* conn) {
    for (;;) {
      Result r(exec_params(conn,
                           "UPDATE results SET address_hash = NULL WHERE id IN (SELECT id FROM results"
                           " WHERE received_ms < $1 AND address_hash IS NOT NULL"
                           " ORDER BY received_ms LIMIT $2)",
                           p));
      if (!r.ok()) return false;
      if (std::strcmp(PQcmdTuples(r.res), "0") == 0) return true;
    }
  });
}

bool pg_healthy(Store* store) {
  return with_connection(store, [&](PGconn* conn) {
    Result r(exec_params(conn, "SELECT count(*) FROM results WHERE id = 0", Params{}));
    return r.ok() && r.rows() == 1;
  });
}

int pg_schema_version(Store* store) { return pg_of(store)->version; }

}  // namespace

const StoreOps kPostgresqlStoreOps = {
    "postgresql", pg_open,    pg_close,           pg_insert,
    pg_get,       pg_list,    pg_remove,          pg_purge_addresses,
    pg_healthy,   pg_schema_version, pg_scores,
};
