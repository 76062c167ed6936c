// The store's one core and the table each database backend fills. The core
// owns everything both databases share: the connection pool, opening and
// closing, the migrations, the statements' text (written once with `?`
// marks, numbered per backend), the listing's builder, group commit and
// the writer's batches, the figures kept beside the results and their
// refresher. A backend says only what differs: how to connect, run a
// statement and read its columns, its placeholders and types, how a write
// locks, and how many rows one INSERT carries.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "score_figures.h"
#include "group_commit.h"
#include "log.h"
#include "pg_connect.h"
#include "result_columns.h"
#include "store.h"
#include "upload_rules.h"

// An address purge forgets at most this many hashes per transaction, so
// that none holds the write lock for more than milliseconds and inserts
// commit between them, however many rows are due.
inline constexpr int kPurgeChunkRows = 1000;

// A result's `held` when the plausibility rule holds it: the only kind the
// writer releases (the operator's is kHeldByOperator, store_operator.h).
inline constexpr int kHeldByRule = 1;

// The statements the store prepares once per connection, by number; each
// one's text is statement_text's (store_statements.cpp).
enum class StoreSql : int {
  get,
  healthy,
  remove_read,
  operator_read,
  tombstone_write,
  tombstone_find,
  tombstone_prune,
  remove_row,
  remove_recent,
  forget_recent,
  purge_chunk,
  peers,
  held,
  // Statements of one row's values; rows_text makes them for many rows.
  insert_one,
  recent_one,
  group_one,
  bucket_one,
  cell_one,
  cell_bucket_one,
  name_one,
  facet_one,
  prune_changes,
  group_row,
  group_buckets,
  top_bucket,
  set_best,
  set_figures,
  stale_groups,
  // One per GroupKind, in its order: a counted score range of the group.
  walk_version,
  walk_model,
  walk_model_os,
  walk_model_compiler,
  walk_model_threads,
  walk_model_memory,
  groups_of_kind,
  model_groups,
  split_groups,
  versions,
  ceilings,
  facets,
  names,
  version_names,
  newest_arrival,
  change_mark,
  recent_from_rows,
  rows_from,
  count
};

// The text of `slot`, `?` marking its parameters.
std::string statement_text(StoreSql slot);
// One of the one-row statements above, for `rows` rows at once.
std::string rows_text(StoreSql one_row, int rows);

struct WalCheckpointer;   // store_sqlite.cpp
struct FigureRefresher;   // store_figures.cpp

// One database connection of either backend: its handle and the
// statements prepared on it.
struct DbConnection {
  sqlite3* sqlite = nullptr;
  WalCheckpointer* checkpointer = nullptr;  // SQLite, once its commits filled the log
  PGconn* pg = nullptr;
  std::vector<sqlite3_stmt*> sqlite_prepared;  // by StoreSql, nullptr until first use
  std::vector<bool> pg_prepared;               // by StoreSql and row count
  // Why the latest call on this connection failed, in the database's own
  // words, one line. The backend sets it where the call failed, before
  // anything else runs on the connection (the ROLLBACK that follows a
  // failed COMMIT would leave SQLite saying "not an error"); a reconnect
  // that fails sets it to the connect error. Callers clear it before an
  // op, so that what they read is that op's.
  std::string cause;
  // The latest failure was a row whose results id another row holds.
  bool id_taken = false;
  // PostgreSQL: no answer is waited for past this; the connection is then
  // closed, and the call fails as a lost link. The epoch waits without a
  // bound of this side's (the migrations, the seed tool's loads).
  std::chrono::steady_clock::time_point deadline{};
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
  // What SQL alone cannot do, run after the step's text in its transaction
  // (the figures built from the rows); nullptr for most steps.
  bool (*then)(const Store* store, DbConnection* conn) = nullptr;
};
extern const SchemaStep kSchemaSteps[];
extern const int kSchemaStepCount;
inline int latest_schema_version() { return kSchemaSteps[kSchemaStepCount - 1].version; }

// The results' indexes besides the key, as the last schema step leaves
// them: "CREATE INDEX name ON results columns" in both dialects. The seed
// tool drops and builds them again around a bulk load.
struct ResultIndex {
  const char* name;
  const char* columns;  // with a partial index's WHERE
};
extern const ResultIndex kResultIndexes[];
extern const std::size_t kResultIndexCount;
std::string create_index_sql(const ResultIndex& index);
// SQLite's trigger that logs each new result for the pages.
extern const char* const kSqliteInsertTrigger;

enum class CommitOutcome { committed, refused, unknown };

// One write of a batch, known in full before the batch commits.
struct DbWrite {
  StoreSql slot = StoreSql::count;  // StoreSql::count for a one-off text
  std::string sql;
  DbParams params;
  // The rows of a one-row statement (`slot`) this write carries: a backend
  // that prepares its statements prepares each row count once.
  int rows = 1;
};

// The most rows one write of a one-row statement carries (a power of two).
inline constexpr int kMaxWriteRows = 4096;
// The rows the next write of `left` rows carries, at most `per` a write:
// the biggest power of two within both, so that writes of any number of
// rows take few shapes (PostgreSQL prepares each once per connection
// rather than parse and plan a new text each batch).
std::size_t next_write_rows(std::size_t left, std::size_t per);
// A write of `rows` rows of the one-row statement `one` (rows_text), its
// parameters still to be added.
DbWrite rows_write(const Store* store, StoreSql one, std::size_t rows);

struct StoreBackend {
  const char* name;
  char placeholder;                 // '?' numbers as ?1, '$' as $1
  const char* substring_position;   // instr or strpos: position of a text in another
  // Put before a column of a WHERE term that no index should serve, where
  // the planner cannot know better (SQLite, without statistics, takes an
  // index on an equality over one that gives the ORDER BY); "" where it can.
  const char* not_indexed;
  const char* SchemaStep::*schema;  // this backend's text of each step
  // Rows one INSERT statement carries: SQLite runs one prepared statement
  // per row (in-process, no round trip), PostgreSQL one multi-row INSERT.
  int rows_per_insert;
  // The same for writes of many rows at once (the seed tool's, the
  // migration's figures): PostgreSQL's planner then joins them as one set.
  int bulk_rows_per_insert;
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
  // Opens a transaction that writes the figures: SQLite's write lock, or
  // PostgreSQL's figures lock, which every transaction of every server
  // process that writes more than one summary row takes first (begin_batch
  // too), so that two never wait for each other's rows in a circle.
  bool (*begin_write)(DbConnection* conn);
  // Opens a read-only transaction whose reads all see one snapshot;
  // end_snapshot (store_figures.h) ends it.
  bool (*begin_snapshot)(DbConnection* conn);
  // Lets this connection's commits return before they are durable: the
  // figures' refresher writes what it can compute again.
  const char* lazy_commits;
  // What the writer's connection runs once connected ("" for nothing).
  const char* writer_setup;
  // Around a bulk load: stops logging each new row for the pages
  // (`paused`), or starts again.
  bool (*pause_change_log)(DbConnection* conn, bool paused);
  // After a bulk load, before anything reads it: what lets the planner and
  // the index-only reads see the new rows ("" for none).
  const char* after_bulk_load;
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
  // The writer's: the newest arrival it stored, and twice the longest
  // replay window it was asked for (the recent uploads it keeps).
  int64_t newest_ms = 0;
  int64_t replay_keep_ms = 0;
  FigureRefresher* refresher = nullptr;
};

// A listing's statement and its parameters in order; when it filters, the
// cells' count of the rows it can find first (empty otherwise).
struct ListSql {
  std::string sql;
  DbParams params;
  std::string cells_count;
  DbParams cells_params;
};
// The listing's statement; with `bound`, it stops at that row (the last
// one query.examine lets it look at), which it takes.
ListSql list_sql(const StoreBackend& backend, const ListQuery& query, const ListEnd* bound);
// Whether a listing filters (and so examines a bounded window of rows).
bool list_filters(const ListQuery& query);
// The statement finding that window's last row, query.examine rows from
// the cursor along the newest results; none when fewer are left.
ListSql list_window_sql(const StoreBackend& backend, const ListQuery& query);
// held_list's statement (its cells fields stay empty).
ListSql held_sql(const StoreBackend& backend, const HeldQuery& query);
// near's statement (its cells fields stay empty).
ListSql near_sql(const StoreBackend& backend, const NearQuery& query);
// model_list's statement (its cells fields stay empty).
ListSql model_list_sql(const StoreBackend& backend, const ModelListQuery& query);

// Fills `store`'s statements for `backend`: all a store needs to run its
// statements on connections it did not open (the seed tool's).
void init_statements(Store* store, const StoreBackend* backend);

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
// The writer's statements made per batch: the replay check of its (address
// hash, body digest) pairs in the recent uploads, and the release of held
// rows by id.
DbWrite replay_check(const StoreBackend& backend,
                     const std::vector<std::pair<std::string, std::string>>& bodies);
DbWrite release_write(const StoreBackend& backend, const std::vector<int64_t>& ids);
// `columns` of the stored rows among `ids`: which ids are taken, or
// whether a batch whose COMMIT's reply was lost is there.
DbWrite ids_in_results(const StoreBackend& backend, const char* columns,
                       const std::vector<int64_t>& ids);
// How long a removal is remembered (removed_results): a removal sent again
// within it, because its reply was lost, is told that it was made.
inline constexpr int64_t kTombstoneKeepMs = 24 * 3600 * 1000;

// In one transaction of its own: the row `read` finds with `params` (the
// remove_read columns) read, deleted with its recent upload, its figures
// taken away and its groups' best found again when it was theirs, and the
// removal remembered. `removed` says whether there was one, or (read
// remove_read) whether a removal of the same id and token was remembered;
// `changed` gets the groups it changed.
bool remove_with_figures(Store* store, DbConnection* conn, StoreSql read, const DbParams& params,
                         bool* removed, std::vector<GroupKey>* changed);
// Runs `writes` one after another in the open transaction; false at the
// first that fails.
bool run_writes(const StoreBackend& b, DbConnection* conn, const std::vector<DbWrite>& writes);

// The figures (store_figures.cpp). Each runs inside the caller's
// transaction on `conn`, which must be one of `store`'s backend.
//
// The writes of `delta`, for a batch's transaction or any other.
void add_figure_writes(const Store* store, const FigureDelta& delta, std::vector<DbWrite>* writes);
// After counted rows were removed: gives each group of `removed` whose best
// was one of them its best again, from its top bucket's rows.
bool mend_best(const Store* store, DbConnection* conn, const std::vector<FigureRow>& removed);
// Every figure built from the rows stored (the migration's), except the
// exact percentiles, which the refresher computes once the groups are
// marked stale (they are, as new rows).
bool build_figures_from_rows(const Store* store, DbConnection* conn);
// The rows of the last `keep_ms` before the newest arrival, as recent
// uploads for the replay check.
bool recent_uploads_from_rows(const Store* store, DbConnection* conn, int64_t keep_ms);
// Recomputes the exact figures of `groups` (every stale group when empty
// and `all_stale`) and writes them; on its own transactions.
bool refresh_groups(Store* store, DbConnection* conn, std::vector<GroupKey> groups, bool all_stale);
// The refresher thread: started once the store is open, stopped first at
// close. note_changed hands it the groups a committed write changed.
bool start_refresher(Store* store);
void stop_refresher(Store* store);
void note_changed(Store* store, const std::vector<GroupKey>& groups);
// The rows read_figure_row reads: see statement_text (remove_read, rows_from).
void read_figure_row(const StoreBackend& b, const DbCursor& cursor, FigureRow* row, bool* held);
// A group's key as the statements take it.
void add_group_key(DbParams* params, const GroupKey& key);

// Milliseconds since the epoch: the clock a remembered removal's age is
// told by.
int64_t wall_ms();

// Closes `conn` and opens it again; on failure it stays closed, its cause
// the connect error, and every call on it fails as a lost link.
// REQUIRES: no other thread uses `conn`.
void reconnect(Store* store, DbConnection* conn);

// The pool: an idle connection (or a new one), nullptr with the connect
// error in `error`; and back, kept unless its link broke or enough idle.
DbConnection* take_connection(Store* store, std::string* error);
void give_back(Store* store, DbConnection* conn);
// Runs `work` on a pooled connection. A connection whose link broke (a
// database restart: every pooled one still looks open until it is used)
// is opened again and `work` runs once more; failed, with the last
// attempt's cause, if that fails too.
// The whole call, its second run included, waits kCallBudget at most.
template <typename Work>
StoreStatus with_connection(Store* st, Work work) {
  std::string error;
  DbConnection* conn = take_connection(st, &error);
  if (conn == nullptr) return {StoreCode::failed, one_line(error)};
  conn->cause.clear();
  conn->deadline = std::chrono::steady_clock::now() + kCallBudget;
  bool ok = work(conn);
  if (!ok && st->backend->lost(*conn) && std::chrono::steady_clock::now() < conn->deadline) {
    reconnect(st, conn);
    ok = work(conn);
  }
  StoreStatus status = ok ? StoreStatus{} : failure_of(*conn);
  give_back(st, conn);
  return status;
}

// `status`, or not_found when it is ok but nothing was there.
inline StoreStatus found_or_not(StoreStatus status, bool found) {
  if (status.code == StoreCode::ok && !found) status.code = StoreCode::not_found;
  return status;
}
