// The PostgreSQL backend: what differs from SQLite. Every statement goes
// with binary parameters and results (the text fields are BYTEA, so their
// bytes, UTF-8 or not, travel and come back unchanged), prepared once per
// connection. Each session keeps synchronous_commit on, so a commit returns
// once it is durable. A libpq connection serves one thread at a time, and
// one whose server went away still says CONNECTION_OK until it is used:
// a failed call, then PQstatus, tells a lost link from a statement's error.

#include <libpq-fe.h>
#include <poll.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "pg_connect.h"
#include "store_core.h"
#include "text.h"

namespace {

// Type oids from PostgreSQL's catalogue (pg_type), fixed since 7.x.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;
constexpr int kBinary = 1;

// Every server process that opens the database first takes this
// transaction-scoped advisory lock, so that two starting at once never run
// the same migration twice. The number is this program's own.
constexpr const char* kMigrationLockKey = "7306547261727653";
// Every transaction that writes the figures takes this one first: the
// writers of two server processes (and their refreshers and removals)
// change the same summary rows, and would otherwise lock them in
// different orders and deadlock.
constexpr const char* kFiguresLockKey = "7306547261727654";

// After a lost COMMIT reply, how long the old session may take to end.
constexpr auto kSessionEndBound = std::chrono::seconds(5);

void ignore_notice(void*, const char*) {}

using Clock = std::chrono::steady_clock;

void pg_disconnect(DbConnection* c) {
  PQfinish(c->pg);
  c->pg = nullptr;
}

// Waits until the next result on `c` can be read without blocking, or its
// deadline passes: the connection is then closed, which ends the statement
// on the server too (client_connection_check_interval), and the call fails
// as a lost link. A server that went silent would otherwise hold the
// caller for as long as it stays so, since the kernel of a host that is
// up acknowledges what is sent to it and neither keepalives nor the TCP
// user timeout then fire.
bool await_answer(DbConnection* c) {
  if (c->pg == nullptr) return false;
  if (c->deadline == Clock::time_point{}) return true;
  while (PQisBusy(c->pg) == 1) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - Clock::now());
    if (left.count() <= 0) {
      c->cause = "PostgreSQL gave no answer in time; the connection was closed";
      pg_disconnect(c);
      return false;
    }
    pollfd ready = {PQsocket(c->pg), POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return true;  // PQgetResult then reports the fault
    // A broken link makes the next PQgetResult report it.
    if (n > 0 && PQconsumeInput(c->pg) == 0) return true;
  }
  return true;
}

// The result of what was just sent (the last of several statements, or
// the first that failed), as PQexec gives it, waited for within the
// connection's deadline; nullptr when nothing was sent or no answer came.
PGresult* collect(DbConnection* c, bool sent) {
  if (!sent) return nullptr;
  PGresult* kept = nullptr;
  for (;;) {
    if (!await_answer(c)) {
      PQclear(kept);
      return nullptr;
    }
    PGresult* r = PQgetResult(c->pg);
    if (r == nullptr) return kept;
    if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(r);
      continue;
    }
    PQclear(kept);
    kept = r;
  }
}

PGresult* exec_result(DbConnection* c, const char* sql) {
  return collect(c, c->pg != nullptr && PQsendQuery(c->pg, sql) == 1);
}

PGresult* exec_text_params(DbConnection* c, const char* sql, int n, const char* const* values) {
  return collect(c, c->pg != nullptr && PQsendQueryParams(c->pg, sql, n, nullptr, values, nullptr,
                                                          nullptr, 0) == 1);
}

bool command_ok(PGresult* r) {
  const ExecStatusType status = PQresultStatus(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Records why a call on `c` failed: the statement's own message when `r`
// has one, else the connection's; a connection already given up keeps
// the cause it was given up for. False, for the caller to return.
bool note_failure(DbConnection* c, const PGresult* r = nullptr) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* constraint = r != nullptr ? PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME) : nullptr;
  c->id_taken = state != nullptr && std::strcmp(state, "23505") == 0 && constraint != nullptr &&
                std::strcmp(constraint, "results_pkey") == 0;
  const char* said = r != nullptr ? PQresultErrorMessage(r) : "";
  if (*said == '\0' && c->pg != nullptr) said = PQerrorMessage(c->pg);
  if (*said != '\0')
    c->cause = one_line(said);
  else if (c->cause.empty())
    c->cause = c->pg == nullptr ? "no connection to PostgreSQL" : "PostgreSQL gave no reason";
  return false;
}

bool exec(DbConnection* c, const char* sql) {
  PGresult* r = exec_result(c, sql);
  const bool ok = command_ok(r) || note_failure(c, r);
  PQclear(r);
  return ok;
}

// Ends an aborted transaction after a failure, keeping that failure's cause.
void roll_back(DbConnection* c) {
  if (c->pg != nullptr && PQstatus(c->pg) == CONNECTION_OK &&
      PQtransactionStatus(c->pg) != PQTRANS_IDLE)
    PQclear(exec_result(c, "ROLLBACK"));
}

// A statement is prepared per slot and, for the writes of many rows, per
// row count: a power of two up to kMaxWriteRows (next_write_rows).
constexpr std::size_t kRowCounts = std::bit_width(static_cast<unsigned>(kMaxWriteRows));

std::size_t prepared_index(StoreSql slot, int rows) {
  return static_cast<std::size_t>(slot) * kRowCounts +
         static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(rows)) - 1);
}

bool pg_connect(const std::string& target, bool, DbConnection* c, std::string* error) {
  c->pg_prepared.assign(static_cast<std::size_t>(StoreSql::count) * kRowCounts, false);
  c->pg = connect_postgresql(target);
  if (c->pg == nullptr || PQstatus(c->pg) != CONNECTION_OK) {
    *error = "cannot connect to PostgreSQL: " + libpq_error(c->pg, target);
    pg_disconnect(c);
    return false;
  }
  // The server's notices ("already exists, skipping") are not errors and
  // would only clutter the program's standard error.
  PQsetNoticeProcessor(c->pg, ignore_notice, nullptr);
  // Durability is the server's synchronous commit, stated here rather than
  // trusted to the database's defaults.
  if (PQsetClientEncoding(c->pg, "UTF8") != 0 || !exec(c, "SET synchronous_commit = on")) {
    *error =
        one_line(std::string("cannot set up the PostgreSQL session: ") + PQerrorMessage(c->pg));
    pg_disconnect(c);
    return false;
  }
  return true;
}

bool pg_lost(const DbConnection& c) { return c.pg == nullptr || PQstatus(c.pg) != CONNECTION_OK; }

bool pg_exec(DbConnection* c, const char* sql) { return exec(c, sql); }

// Parameters in PostgreSQL's binary forms: big-endian integers and floats,
// raw bytes for text and bytea.
struct Wire {
  std::vector<std::string> owned;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

std::string big_endian(uint64_t bits) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, bits >>= 8)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
  return bytes;
}

void to_wire(const DbParams& params, Wire* w) {
  const std::size_t n = params.items.size();
  w->owned.reserve(n);
  for (const DbParam& p : params.items) {
    switch (p.kind) {
      case ValueKind::text:
        w->values.push_back(p.text.data());
        w->lengths.push_back(static_cast<int>(p.text.size()));
        w->types.push_back(kTextOid);
        break;
      case ValueKind::bytes:
        w->values.push_back(p.text.data());
        w->lengths.push_back(static_cast<int>(p.text.size()));
        w->types.push_back(kByteaOid);
        break;
      case ValueKind::integer:
        w->owned.push_back(big_endian(static_cast<uint64_t>(p.integer)));
        w->values.push_back(w->owned.back().data());
        w->lengths.push_back(8);
        w->types.push_back(kInt8Oid);
        break;
      case ValueKind::real:
        w->owned.push_back(big_endian(std::bit_cast<uint64_t>(p.real)));
        w->values.push_back(w->owned.back().data());
        w->lengths.push_back(8);
        w->types.push_back(kFloat8Oid);
        break;
    }
    // A NULL keeps its type, which the statement is prepared with.
    if (p.null) {
      w->values.back() = nullptr;
      w->lengths.back() = 0;
    }
  }
  w->formats.assign(n, kBinary);
}

std::string statement_name(StoreSql slot, int rows) {
  const std::string name = "s" + std::to_string(static_cast<int>(slot));
  return rows == 1 ? name : name + "r" + std::to_string(rows);
}

// Prepares `slot` of `rows` rows on this connection the first time it is
// used; a one-off text (StoreSql::count) is never prepared.
bool prepare_once(DbConnection* c, StoreSql slot, int rows, const std::string& sql,
                  const Wire& w) {
  if (slot == StoreSql::count) return true;
  const std::size_t index = prepared_index(slot, rows);
  if (c->pg_prepared[index]) return true;
  PGresult* prepared =
      collect(c, PQsendPrepare(c->pg, statement_name(slot, rows).c_str(), sql.c_str(),
                               static_cast<int>(w.types.size()), w.types.data()) == 1);
  c->pg_prepared[index] = command_ok(prepared) || note_failure(c, prepared);
  PQclear(prepared);
  return c->pg_prepared[index];
}

bool is_prepared(const DbConnection& c, StoreSql slot, int rows) {
  return slot == StoreSql::count || c.pg_prepared[prepared_index(slot, rows)];
}

void count_changed(DbCursor* out) {
  // Empty for a statement that reports no row count.
  int64_t changed = 0;
  out->changed = parse_integer<int64_t>(PQcmdTuples(out->pg), 0, INT64_MAX, &changed) ? changed : 0;
}

bool pg_run(DbConnection* c, StoreSql slot, const std::string& sql, const DbParams& params,
            DbCursor* out) {
  Wire w;
  to_wire(params, &w);
  out->conn = c;
  if (!prepare_once(c, slot, 1, sql, w)) return false;
  const int n = static_cast<int>(w.values.size());
  out->pg = collect(
      c, (slot == StoreSql::count
              ? PQsendQueryParams(c->pg, sql.c_str(), n, w.types.data(), w.values.data(),
                                  w.lengths.data(), w.formats.data(), kBinary)
              : PQsendQueryPrepared(c->pg, statement_name(slot, 1).c_str(), n, w.values.data(),
                                    w.lengths.data(), w.formats.data(), kBinary)) == 1);
  if (!command_ok(out->pg)) return note_failure(c, out->pg);
  count_changed(out);
  return true;
}

// Pipeline mode: statements go out together and their results come back
// in order, each followed by an end marker, then the sync point's. Every
// statement must already be prepared.
bool send(DbConnection* c, const DbWrite& write) {
  Wire w;
  to_wire(write.params, &w);
  const int n = static_cast<int>(w.values.size());
  return (write.slot == StoreSql::count
              ? PQsendQueryParams(c->pg, write.sql.c_str(), n, w.types.data(), w.values.data(),
                                  w.lengths.data(), w.formats.data(), kBinary)
              : PQsendQueryPrepared(c->pg, statement_name(write.slot, write.rows).c_str(), n,
                                    w.values.data(), w.lengths.data(), w.formats.data(),
                                    kBinary)) == 1;
}

// The next statement's result, its end marker consumed; nullptr when the
// link broke.
PGresult* next_result(DbConnection* c) {
  if (!await_answer(c)) return nullptr;
  PGresult* r = PQgetResult(c->pg);
  if (r != nullptr && PQresultStatus(r) != PGRES_PIPELINE_SYNC && await_answer(c))
    PQclear(PQgetResult(c->pg));
  return r;
}

// A pipeline that could not be sent whole would wait for ever for its
// sync point: the connection is given up.
bool sent_whole(DbConnection* c, bool sent) {
  if (sent && PQpipelineSync(c->pg) == 1) return true;
  note_failure(c);
  pg_disconnect(c);
  return false;
}

// The first of `results` that failed, its cause recorded; false when none.
bool first_failure(DbConnection* c, std::initializer_list<PGresult*> results) {
  for (PGresult* r : results) {
    if (command_ok(r)) continue;
    note_failure(c, r);
    return true;
  }
  return false;
}

bool pg_next(DbCursor* cur) {
  if (cur->pg == nullptr) return false;
  ++cur->row;
  return cur->row < PQntuples(cur->pg);
}

void pg_finish(DbCursor* cur) {
  PQclear(cur->pg);
  cur->pg = nullptr;
}

int64_t pg_integer(const DbCursor& cur, int column) {
  return pg_binary_int(cur.pg, cur.row, column);
}
double pg_real(const DbCursor& cur, int column) {
  return pg_binary_double(cur.pg, cur.row, column);
}
std::string pg_bytes(const DbCursor& cur, int column) {
  return pg_binary_bytes(cur.pg, cur.row, column);
}
void pg_result_row(const DbCursor& cur, StoredResult* out) {
  read_pg_result_row(cur.pg, cur.row, ColumnSet::read_back, out);
}

bool pg_begin_migration(DbConnection* c) {
  const std::string lock = std::string("SELECT pg_advisory_xact_lock(") + kMigrationLockKey + ")";
  // A step may rewrite every row: no serving session's statement timeout.
  return exec(c, "BEGIN") && exec(c, "SET LOCAL statement_timeout = 0") && exec(c, lock.c_str()) &&
         exec(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
}

bool pg_read_version(DbConnection* c, int* version) {
  PGresult* r = exec_result(c, "SELECT version FROM schema_version");
  bool ok = command_ok(r) || note_failure(c, r);
  if (ok && PQntuples(r) > 0) ok = parse_integer<int>(PQgetvalue(r, 0, 0), 0, INT32_MAX, version);
  const bool missing = ok && PQntuples(r) == 0;
  PQclear(r);
  if (missing) {
    *version = 0;
    ok = exec(c, "INSERT INTO schema_version VALUES (0)");
  }
  return ok;
}

bool pg_write_version(DbConnection* c, int version) {
  const std::string sql = "UPDATE schema_version SET version = " + std::to_string(version);
  return exec(c, sql.c_str());
}

// A standby, or a role or database set to read-only transactions, lets a
// session in and refuses only its first write.
bool pg_check_writable(DbConnection* c, std::string* error) {
  PGresult* r = exec_result(c, "SHOW transaction_read_only");
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  const bool read_only = ok && std::strcmp(PQgetvalue(r, 0, 0), "on") == 0;
  PQclear(r);
  if (!ok) {
    *error = one_line(std::string("cannot ask PostgreSQL whether it is writable: ") +
                      PQerrorMessage(c->pg));
    return false;
  }
  if (read_only) {
    *error = "the PostgreSQL database is read-only (transaction_read_only is on)";
    return false;
  }
  return true;
}

// Server processes sharing the database each have a writer: without a
// lock, two could both find no earlier copy of one body and both store it.
// The batch first takes a transaction-scoped advisory lock on each of its
// bodies' keys, in one statement and in sorted order (so two writers never
// wait for each other in a circle); the replay check after it is a
// statement of its own, with a snapshot taken after the wait.
DbWrite lock_bodies(const std::vector<std::string>& keys) {
  // A text array literal: the keys are hex digits and a newline, which
  // need no more than quotes.
  std::string array = "{";
  for (const std::string& k : keys) {
    if (array.size() > 1) array += ",";
    array += '"';
    array += k;
    array += '"';
  }
  array += "}";
  DbWrite lock;
  lock.sql =
      "SELECT pg_advisory_xact_lock(hashtextextended(k, 0))"
      " FROM (SELECT k FROM unnest($1::text[]) AS k ORDER BY k) AS keys";
  lock.params.text(array);
  return lock;
}

DbWrite plain(const char* sql) {
  DbWrite w;
  w.sql = sql;
  return w;
}

std::string figures_lock() {
  return std::string("SELECT pg_advisory_xact_lock(") + kFiguresLockKey + ")";
}

bool pg_begin_batch(DbConnection* c, const std::vector<std::string>& keys, const DbWrite& first,
                    DbCursor* rows) {
  if (PQenterPipelineMode(c->pg) != 1) return note_failure(c);
  const std::string figures = figures_lock();
  if (!sent_whole(c, send(c, plain("BEGIN")) && send(c, plain(figures.c_str())) &&
                         send(c, lock_bodies(keys)) && send(c, first)))
    return false;
  PGresult* begun = next_result(c);
  PGresult* figures_locked = next_result(c);
  PGresult* locked = next_result(c);
  rows->pg = next_result(c);
  PGresult* sync = next_result(c);
  bool ok = !first_failure(c, {begun, figures_locked, locked, rows->pg});
  if (ok && PQresultStatus(sync) != PGRES_PIPELINE_SYNC) ok = note_failure(c);
  PQclear(begun);
  PQclear(figures_locked);
  PQclear(locked);
  PQclear(sync);
  if (sync == nullptr || PQexitPipelineMode(c->pg) != 1) {
    if (ok) note_failure(c);
    pg_disconnect(c);
  }
  return ok && c->pg != nullptr;
}

CommitOutcome pg_commit(DbConnection* c) {
  PGresult* r = exec_result(c, "COMMIT");
  // COMMIT of a transaction that failed answers "ROLLBACK" with success
  // status, so the command tag is what tells a commit.
  const bool committed = command_ok(r) && std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
  // A COMMIT answered ROLLBACK has no message of its own: the failure
  // that aborted the transaction recorded one.
  if (!committed && !command_ok(r)) note_failure(c, r);
  if (!committed && c->cause.empty()) c->cause = "the transaction had failed and was rolled back";
  PQclear(r);
  if (committed) return CommitOutcome::committed;
  // No answer at all: the COMMIT may or may not have been applied.
  if (PQstatus(c->pg) != CONNECTION_OK) return CommitOutcome::unknown;
  roll_back(c);
  return CommitOutcome::refused;
}

void pg_rollback(DbConnection* c) { roll_back(c); }

// The writes and COMMIT in one round trip. Once any of it may have been
// sent, a broken link leaves the outcome unknown.
CommitOutcome pg_commit_batch(DbConnection* c, const std::vector<DbWrite>& writes, int* failed) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Unnamed writes (COMMIT, the one-off texts) and statements this
    // connection has prepared already need no encoding here.
    const DbWrite& write = writes[i];
    if (is_prepared(*c, write.slot, write.rows)) continue;
    Wire w;
    to_wire(write.params, &w);
    if (prepare_once(c, write.slot, write.rows, write.sql, w)) continue;
    *failed = static_cast<int>(i);
    pg_rollback(c);
    return pg_lost(*c) ? CommitOutcome::unknown : CommitOutcome::refused;
  }
  if (PQenterPipelineMode(c->pg) != 1) {
    note_failure(c);
    return CommitOutcome::unknown;
  }
  bool sent = true;
  for (const DbWrite& w : writes) sent = sent && send(c, w);
  if (!sent_whole(c, sent && send(c, plain("COMMIT")))) return CommitOutcome::unknown;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    PGresult* r = next_result(c);
    if (r == nullptr) break;
    if (PQresultStatus(r) == PGRES_FATAL_ERROR && *failed < 0) {
      *failed = static_cast<int>(i);
      note_failure(c, r);
    }
    PQclear(r);
  }
  PGresult* commit = next_result(c);
  // COMMIT of a transaction that failed answers "ROLLBACK" with success
  // status, so the command tag is what tells a commit.
  const bool committed = command_ok(commit) && std::strcmp(PQcmdStatus(commit), "COMMIT") == 0;
  // A COMMIT that failed by itself (a deferred constraint) says why; one
  // after a failed write only says ROLLBACK, and the write's cause stands.
  if (!committed && *failed < 0) note_failure(c, commit);
  PQclear(commit);
  PGresult* sync = commit != nullptr ? next_result(c) : nullptr;
  const bool synced = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced || PQexitPipelineMode(c->pg) != 1 || pg_lost(*c)) {
    pg_disconnect(c);
    return committed ? CommitOutcome::committed : CommitOutcome::unknown;
  }
  if (committed) return CommitOutcome::committed;
  pg_rollback(c);  // a failed write leaves the transaction open and aborted
  return CommitOutcome::refused;
}

bool pg_begin_write(DbConnection* c) {
  if (!exec(c, "BEGIN")) return false;
  if (exec(c, figures_lock().c_str())) return true;
  roll_back(c);
  return false;
}

bool pg_begin_snapshot(DbConnection* c) {
  return exec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
}

bool pg_pause_change_log(DbConnection* c, bool paused) {
  return exec(c, paused ? "ALTER TABLE results DISABLE TRIGGER pages_note_change"
                        : "ALTER TABLE results ENABLE TRIGGER pages_note_change");
}

int pg_session_id(const DbConnection& c) { return c.pg != nullptr ? PQbackendPID(c.pg) : 0; }

bool session_running(DbConnection* c, const std::string& pid) {
  const char* values[] = {pid.c_str()};
  PGresult* r = exec_text_params(c, "SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", 1,
                                 values);
  const bool running = !command_ok(r) || PQntuples(r) > 0;
  PQclear(r);
  return running;
}

// Once the session that sent COMMIT is gone, its transaction has either
// committed or rolled back for good; ending it makes sure it never reads a
// COMMIT still on its way.
bool pg_end_session(DbConnection* c, int id) {
  const std::string pid = std::to_string(id);
  const char* values[] = {pid.c_str()};
  PGresult* r = exec_text_params(c, "SELECT pg_terminate_backend($1::int)", 1, values);
  PQclear(r);
  const auto until =
      c->deadline != Clock::time_point{} ? c->deadline : Clock::now() + kSessionEndBound;
  while (session_running(c, pid)) {
    if (pg_lost(*c)) return note_failure(c);
    if (Clock::now() > until) {
      c->cause = "the session that sent COMMIT did not end";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

const StoreBackend kPostgresqlBackend = {
    .name = "postgresql",
    .placeholder = '$',
    .substring_position = "strpos",
    .not_indexed = "",
    .schema = &SchemaStep::postgresql,
    .rows_per_insert = 256,
    // Nine values a row at most, well within a statement's 65,535.
    .bulk_rows_per_insert = 4096,
    .one_writer = false,
    .connect = pg_connect,
    .disconnect = pg_disconnect,
    .lost = pg_lost,
    .exec = pg_exec,
    .run = pg_run,
    .next = pg_next,
    .finish = pg_finish,
    .integer = pg_integer,
    .real = pg_real,
    .bytes = pg_bytes,
    .result_row = pg_result_row,
    .begin_migration = pg_begin_migration,
    .read_version = pg_read_version,
    .write_version = pg_write_version,
    .check_writable = pg_check_writable,
    .begin_batch = pg_begin_batch,
    .commit_batch = pg_commit_batch,
    .commit = pg_commit,
    .rollback = pg_rollback,
    .session_id = pg_session_id,
    .end_session = pg_end_session,
    .begin_write = pg_begin_write,
    .begin_snapshot = pg_begin_snapshot,
    .lazy_commits = "SET synchronous_commit = off",
    .writer_setup = "",
    .pause_change_log = pg_pause_change_log,
    // Statistics for the planner, and the visibility map that lets a read
    // of an index's columns skip the table's pages.
    .after_bulk_load = "VACUUM (ANALYZE) results",
};
