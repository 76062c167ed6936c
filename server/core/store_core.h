// The store's one core and the table each database backend fills. The core
// owns everything both databases share: the connection pool, opening and
// closing, the migrations, the statements' text (written once with `?`
// marks, numbered per backend), the listing's builder, group commit and
// the writer's batches. A backend says only what differs: how to connect,
// run a statement and read its columns, its placeholders and types, how a
// batch locks, and how many rows one INSERT carries.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "group_commit.h"
#include "log.h"
#include "result_columns.h"
#include "store.h"
#include "upload_rules.h"

// An address purge forgets at most this many hashes per transaction, so
// that none holds the write lock for more than milliseconds and inserts
// commit between them, however many rows are due.
inline constexpr int kPurgeChunkRows = 1000;

// The statements the store prepares once per connection, by number.
enum class StoreSql : int {
  get,
  scores,
  remove,
  purge_chunk,
  healthy,
  peers,
  held,
  counted_sample,
  insert_one,
  prune_changes,
  count
};

struct WalCheckpointer;  // store_sqlite.cpp

// One database connection of either backend: its handle and the
// statements prepared on it.
struct DbConnection {
  sqlite3* sqlite = nullptr;
  WalCheckpointer* checkpointer = nullptr;  // SQLite, once its commits filled the log
  PGconn* pg = nullptr;
  std::vector<sqlite3_stmt*> sqlite_prepared;  // by StoreSql, nullptr until first use
  std::vector<bool> pg_prepared;               // by StoreSql
  // Why the latest call on this connection failed, in the database's own
  // words, one line. The backend sets it where the call failed, before
  // anything else runs on the connection (the ROLLBACK that follows a
  // failed COMMIT would leave SQLite saying "not an error"); a reconnect
  // that fails sets it to the connect error. Callers clear it before an
  // op, so that what they read is that op's.
  std::string cause;
};

// The rows of one statement that ran, read through the backend's columns.
struct DbCursor {
  DbConnection* conn = nullptr;  // where a failure of `next` is recorded
  sqlite3_stmt* sqlite = nullptr;
  bool sqlite_owned = false;  // a one-off statement, finalized by finish
  int sqlite_step = SQLITE_DONE;
  bool started = false;
  PGresult* pg = nullptr;
  int row = -1;
  bool failed = false;
  int64_t changed = 0;  // rows a write changed
};

// One numbered schema step in each dialect. Steps run in order, each once;
// the database records the number of the last one applied.
struct SchemaStep {
  int version;
  const char* sqlite;
  const char* postgresql;
};
extern const SchemaStep kSchemaSteps[];
extern const int kSchemaStepCount;
inline int latest_schema_version() { return kSchemaSteps[kSchemaStepCount - 1].version; }

enum class CommitOutcome { committed, refused, unknown };

// One write of a batch, known in full before the batch commits.
struct DbWrite {
  StoreSql slot = StoreSql::count;  // StoreSql::count for a one-off text
  std::string sql;
  DbParams params;
};

struct StoreBackend {
  const char* name;
  char placeholder;                 // '?' numbers as ?1, '$' as $1
  const char* substring_position;   // instr or strpos: position of a text in another
  const char* SchemaStep::*schema;  // this backend's text of each step
  // Rows one INSERT statement carries: SQLite runs one prepared statement
  // per row (in-process, no round trip), PostgreSQL one multi-row INSERT.
  int rows_per_insert;
  // All writes of one store take one turn (SQLite has one write lock and
  // no queue for it); PostgreSQL locks rows and lets writes overlap.
  bool one_writer;
  bool (*connect)(const std::string& target, bool create, DbConnection* out, std::string* error);
  void (*disconnect)(DbConnection* conn);
  // After a call failed: true when the link itself is gone (the statement
  // may not have reached the database), false for a statement's own error.
  // Every call below that fails records why in `conn->cause`.
  bool (*lost)(const DbConnection& conn);
  // Parameterless SQL, one or more statements, no rows.
  bool (*exec)(DbConnection* conn, const char* sql);
  // Runs `sql`, prepared once per connection as `slot` (StoreSql::count for a
  // one-off statement); `out` then yields its rows.
  bool (*run)(DbConnection* conn, StoreSql slot, const std::string& sql, const DbParams& params,
              DbCursor* out);
  bool (*next)(DbCursor* cursor);
  void (*finish)(DbCursor* cursor);
  int64_t (*integer)(const DbCursor& cursor, int column);
  double (*real)(const DbCursor& cursor, int column);
  std::string (*bytes)(const DbCursor& cursor, int column);
  void (*result_row)(const DbCursor& cursor, StoredResult* out);
  // The schema's lock and version record, and the write probe that refuses
  // a database this process cannot change.
  bool (*begin_migration)(DbConnection* conn);
  bool (*read_version)(DbConnection* conn, int* version);
  bool (*write_version)(DbConnection* conn, int version);
  bool (*check_writable)(DbConnection* conn, std::string* error);
  // Opens a batch's transaction, holding whatever makes its replay check
  // see every earlier commit of the same bodies (`keys`, sorted, distinct),
  // then runs that check (`first`), its rows to `rows`. PostgreSQL sends
  // the three in one round trip.
  bool (*begin_batch)(DbConnection* conn, const std::vector<std::string>& keys,
                      const DbWrite& first, DbCursor* rows);
  // Runs `writes` in order, then COMMIT; PostgreSQL sends them all in one
  // round trip. A write that fails is named in `*failed` (its index), the
  // transaction rolled back and the outcome refused.
  CommitOutcome (*commit_batch)(DbConnection* conn, const std::vector<DbWrite>& writes,
                                int* failed);
  // COMMIT: committed, refused by the database (the transaction is gone),
  // or unknown (the link broke once COMMIT was sent).
  CommitOutcome (*commit)(DbConnection* conn);
  void (*rollback)(DbConnection* conn);
  // The database's own id of this connection's session, to find out after
  // a lost COMMIT reply whether that session still runs; 0 where none.
  int (*session_id)(const DbConnection& conn);
  // Ends the session `id` (another connection's) and waits until it is
  // gone, so that its transaction's outcome is final; false after a bound.
  bool (*end_session)(DbConnection* conn, int id);
};

extern const StoreBackend kSqliteBackend;
extern const StoreBackend kPostgresqlBackend;

// What the writer knows of each model and version it has seen, across
// batches (upload_rules.h), and when it last read it from the database.
struct ModelEntry {
  ModelPeers peers;
  int64_t loaded_ms = 0;
  int64_t used_ms = 0;
};

struct Store {
  const StoreBackend* backend = nullptr;
  std::string target;
  std::vector<std::string> sql;  // by StoreSql, with this backend's placeholders
  DbConnection writer;           // the group-commit thread's own
  std::mutex pool_mutex;
  std::vector<DbConnection*> idle;
  GroupCommit commit;
  int version = 0;
  std::map<std::pair<std::string, std::string>, ModelEntry> models;  // the writer's only
  // The versions' ceilings, the writer's only too, and when it read them.
  std::map<std::string, VersionCeiling> ceilings;
  int64_t ceilings_loaded_ms = 0;
  // Every write of a one-writer backend takes its turn here: the writer's
  // batches, removals and the address purge's chunks. SQLite's own lock is
  // no queue: a write waiting there polls it now and then and could miss
  // every short gap between one chunk and the next until its busy timeout
  // ran out. A chunk ends by letting the writes waiting for a turn go first.
  std::mutex write_turn;
  std::atomic<int> writes_waiting{0};
};

// The write turn of a one-writer backend (an empty lock otherwise).
// `counted`: the purge's chunks let every counted write go first.
std::unique_lock<std::mutex> take_write_turn(Store* store, bool counted = true);

// The text of a prepared statement, in this store's backend's form.
inline const std::string& sql_of(const Store* store, StoreSql slot) {
  return store->sql[static_cast<std::size_t>(slot)];
}

// `text` with its `?` marks numbered in this backend's form.
std::string with_placeholders(const StoreBackend& backend, const std::string& text);
// Runs a statement and hands each row to `each`; false when it failed.
template <typename Each>
bool query_rows(const StoreBackend& b, DbConnection* conn, StoreSql slot, const std::string& sql,
                const DbParams& params, Each each) {
  DbCursor cursor;
  if (!b.run(conn, slot, sql, params, &cursor)) {
    b.finish(&cursor);
    return false;
  }
  while (b.next(&cursor)) each(cursor);
  const bool ok = !cursor.failed;
  b.finish(&cursor);
  return ok;
}
// A statement without rows; its count of changed rows to `changed`.
bool run_write(const StoreBackend& b, DbConnection* conn, StoreSql slot, const std::string& sql,
               const DbParams& params, int64_t* changed = nullptr);

// A failed status with the cause `conn` recorded.
StoreStatus failure_of(const DbConnection& conn);

// The writer's side (store_writer.cpp): one batch, and the housekeeping
// between batches. Each sets every item's status to what the database
// holds: ok (stored) or duplicate once committed (also when COMMIT's reply
// was lost but the rows are found), failed with the cause otherwise.
// REQUIRES: called on the group-commit thread only (they own `writer` and
// `models`).
void write_batch(Store* store, const std::vector<PendingInsert*>& batch);
void housekeep(Store* store);
// Closes `conn` and opens it again; on failure it stays closed, its cause
// the connect error, and every call on it fails as a lost link.
// REQUIRES: no other thread uses `conn`.
void reconnect(Store* store, DbConnection* conn);
