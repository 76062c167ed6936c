// The SQLite backend: what differs from PostgreSQL. Connections open in
// WAL mode with synchronous=FULL, which syncs the log at every commit (so
// a commit is durable) and lets pooled connections read while the writer
// writes. Statements are prepared once per connection and kept.

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "store_core.h"

// The log's checkpoints (copying committed pages back into the database
// file, with a sync of its own) run on a thread of their own beside the
// writer. SQLite's automatic checkpoint runs inside the COMMIT that filled
// the log, and every upload waiting for that commit waited for the copy
// too; here the writer goes on committing into the log meanwhile. The log
// starts over only when a write begins with every page in it copied, which
// a steady stream of commits seldom leaves: it then grows to a second,
// higher mark (16,000 pages, 64 MiB), from where the committing connection
// also copies what the thread has not yet, as SQLite would; it starts over
// once the writes pause. The same happens when the thread could not start.
struct WalCheckpointer {
  std::string path;
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;
  bool stopping = false;
  int asked_at = 0;  // the log's pages when a checkpoint was last asked for
  std::thread thread;
};

namespace {

// How long a connection waits for another's write lock before failing:
// long enough for any one batch, short enough that a stuck lock shows.
constexpr int kBusyTimeoutMs = 5000;
// Pages in the log that call for a checkpoint (SQLite's own default), and
// the count at which the committing connection checkpoints itself.
constexpr int kCheckpointPages = 1000;
constexpr int kInlineCheckpointPages = 16 * kCheckpointPages;

void checkpoint_loop(WalCheckpointer* w) {
  pthread_setname_np(pthread_self(), "sv-checkpoint");
  sqlite3* db = nullptr;
  const bool open = sqlite3_open_v2(w->path.c_str(), &db,
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                    nullptr) == SQLITE_OK;
  if (open) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // A connection finds the log only once it has read the database: until
    // then a checkpoint takes it for one without a log and does nothing.
    sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    w->wake.wait(lock, [w] { return w->due || w->stopping; });
    if (w->stopping) break;
    w->due = false;
    lock.unlock();
    // Passive: it copies what no reader still needs and never blocks the
    // writer; what it leaves, the next one takes.
    if (open) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  lock.unlock();
  sqlite3_close(db);
}

void stop_checkpointer(DbConnection* c) {
  WalCheckpointer* w = c->checkpointer;
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->stopping = true;
  }
  w->wake.notify_one();
  w->thread.join();
  delete w;
  c->checkpointer = nullptr;
}

// False when no checkpointer runs for `c` and none could be started. A log
// that a reader kept from being started over again still counts its old
// pages: another checkpoint is asked for only once as many new ones came,
// not after every commit.
bool ask_for_checkpoint(DbConnection* c, int pages) {
  if (c->checkpointer == nullptr) {
    const char* path = sqlite3_db_filename(c->sqlite, "main");
    if (path == nullptr || *path == '\0') return false;
    WalCheckpointer* w = new (std::nothrow) WalCheckpointer;
    if (w == nullptr) return false;
    w->path = path;
    try {
      w->thread = std::thread(checkpoint_loop, w);
    } catch (const std::system_error&) {
      delete w;
      return false;
    }
    c->checkpointer = w;
  }
  WalCheckpointer* w = c->checkpointer;
  if (pages < w->asked_at) w->asked_at = 0;  // the log was started over
  if (w->asked_at > 0 && pages - w->asked_at < kCheckpointPages) return true;
  w->asked_at = pages;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->due = true;
  }
  w->wake.notify_one();
  return true;
}

// Called by SQLite after each commit of the connection with the log's size.
int after_commit(void* context, sqlite3* db, const char* name, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  DbConnection* c = static_cast<DbConnection*>(context);
  if (pages >= kInlineCheckpointPages || !ask_for_checkpoint(c, pages))
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

std::string message(const DbConnection& c) {
  return c.sqlite != nullptr ? sqlite3_errmsg(c.sqlite) : "out of memory";
}

// Records why the call on `c` just failed, before anything else runs on
// it; false, for the caller to return.
bool note_failure(DbConnection* c) {
  c->cause = one_line(message(*c));
  c->id_taken = c->sqlite != nullptr &&
                sqlite3_extended_errcode(c->sqlite) == SQLITE_CONSTRAINT_PRIMARYKEY &&
                c->cause.find("results.id") != std::string::npos;
  return false;
}

bool exec(DbConnection* c, const char* sql) {
  return sqlite3_exec(c->sqlite, sql, nullptr, nullptr, nullptr) == SQLITE_OK || note_failure(c);
}

// Ends an open transaction after a failure, keeping that failure's cause.
void roll_back(DbConnection* c) {
  if (c->sqlite != nullptr && !sqlite3_get_autocommit(c->sqlite))
    sqlite3_exec(c->sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool wal_mode(DbConnection* c) {
  sqlite3_stmt* s = nullptr;
  bool ok =
      sqlite3_prepare_v2(c->sqlite, "PRAGMA journal_mode=WAL", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW &&
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "wal";
  sqlite3_finalize(s);
  return ok;
}

void sqlite_disconnect(DbConnection* c) {
  stop_checkpointer(c);
  for (sqlite3_stmt*& s : c->sqlite_prepared) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  sqlite3_close(c->sqlite);
  c->sqlite = nullptr;
}

bool sqlite_connect(const std::string& path, bool create, DbConnection* c, std::string* error) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  c->sqlite_prepared.assign(static_cast<std::size_t>(StoreSql::count), nullptr);
  if (sqlite3_open_v2(path.c_str(), &c->sqlite, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + message(*c);
    sqlite_disconnect(c);
    return false;
  }
  sqlite3_busy_timeout(c->sqlite, kBusyTimeoutMs);
  sqlite3_extended_result_codes(c->sqlite, 1);
  sqlite3_wal_hook(c->sqlite, after_commit, c);
  // foreign_keys: deferred constraints, if a schema ever has them, are
  // checked at commit rather than silently ignored.
  if (!exec(c, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON")) {
    *error = "cannot set up " + path + ": " + message(*c);
    sqlite_disconnect(c);
    return false;
  }
  if (create && !wal_mode(c)) {
    *error = "cannot switch " + path + " to WAL mode: " + message(*c);
    sqlite_disconnect(c);
    return false;
  }
  return true;
}

// An in-process database has no link to lose.
bool sqlite_lost(const DbConnection&) { return false; }

bool sqlite_exec(DbConnection* c, const char* sql) { return exec(c, sql); }

bool sqlite_run(DbConnection* c, StoreSql slot, const std::string& sql, const DbParams& params,
                DbCursor* out) {
  const bool kept = slot != StoreSql::count;
  sqlite3_stmt** place = kept ? &c->sqlite_prepared[static_cast<std::size_t>(slot)] : &out->sqlite;
  out->conn = c;
  if (*place == nullptr &&
      sqlite3_prepare_v3(c->sqlite, sql.c_str(), -1, kept ? SQLITE_PREPARE_PERSISTENT : 0, place,
                         nullptr) != SQLITE_OK)
    return note_failure(c);
  out->sqlite = *place;
  out->sqlite_owned = !kept;
  if (!bind_sqlite_params(out->sqlite, params)) return note_failure(c);
  out->sqlite_step = sqlite3_step(out->sqlite);
  out->changed = sqlite3_changes(c->sqlite);
  return out->sqlite_step == SQLITE_ROW || out->sqlite_step == SQLITE_DONE || note_failure(c);
}

bool sqlite_next(DbCursor* cur) {
  if (cur->started) cur->sqlite_step = sqlite3_step(cur->sqlite);
  cur->started = true;
  if (cur->sqlite_step == SQLITE_ROW) return true;
  if (cur->sqlite_step != SQLITE_DONE) {
    cur->failed = true;
    if (cur->conn != nullptr) note_failure(cur->conn);
  }
  return false;
}

void sqlite_finish(DbCursor* cur) {
  if (cur->sqlite == nullptr) return;
  if (cur->sqlite_owned) {
    sqlite3_finalize(cur->sqlite);
  } else {
    sqlite3_reset(cur->sqlite);
    sqlite3_clear_bindings(cur->sqlite);
  }
  cur->sqlite = nullptr;
}

int64_t sqlite_integer(const DbCursor& cur, int column) {
  return sqlite3_column_int64(cur.sqlite, column);
}

double sqlite_real(const DbCursor& cur, int column) {
  return sqlite3_column_double(cur.sqlite, column);
}

std::string sqlite_bytes(const DbCursor& cur, int column) {
  const unsigned char* text = sqlite3_column_text(cur.sqlite, column);
  const int length = sqlite3_column_bytes(cur.sqlite, column);
  return text == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

void sqlite_result_row(const DbCursor& cur, StoredResult* out) {
  read_sqlite_result_row(cur.sqlite, ColumnSet::read_back, out);
}

bool sqlite_begin_migration(DbConnection* c) { return exec(c, "BEGIN IMMEDIATE"); }

bool sqlite_read_version(DbConnection* c, int* version) {
  sqlite3_stmt* s = nullptr;
  const bool ok =
      (sqlite3_prepare_v2(c->sqlite, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
       sqlite3_step(s) == SQLITE_ROW) ||
      note_failure(c);
  if (ok) *version = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return ok;
}

bool sqlite_write_version(DbConnection* c, int version) {
  // user_version takes no parameter; the number is our own constant.
  const std::string sql = "PRAGMA user_version=" + std::to_string(version);
  return exec(c, sql.c_str());
}

// A file that can be read but not written (its mode, a read-only mount)
// opens "successfully" read-only; a folder that is not writable leaves no
// room for the log. Either would fail only at the first upload.
bool sqlite_check_writable(DbConnection* c, std::string* error) {
  const char* file = sqlite3_db_filename(c->sqlite, "main");
  if (sqlite3_db_readonly(c->sqlite, "main") == 1) {
    *error = std::string("the database ") + (file ? file : "") + " is read-only";
    return false;
  }
  std::string folder = file != nullptr ? file : "";
  const std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  if (access(folder.c_str(), W_OK) != 0) {
    *error = "the database's folder " + folder + " is not writable";
    return false;
  }
  return true;
}

// The write lock first: the replay check then sees every earlier commit.
bool sqlite_begin_batch(DbConnection* c, const std::vector<std::string>&, const DbWrite& first,
                        DbCursor* rows) {
  return exec(c, "BEGIN IMMEDIATE") && sqlite_run(c, first.slot, first.sql, first.params, rows);
}

CommitOutcome sqlite_commit(DbConnection* c) {
  if (exec(c, "COMMIT")) return CommitOutcome::committed;
  // A commit that failed (a deferred constraint, a full disk, an I/O error)
  // may leave the transaction open; nothing of it is kept.
  roll_back(c);
  return CommitOutcome::refused;
}

void sqlite_rollback(DbConnection* c) { roll_back(c); }

// In-process, each write costs no round trip: they simply run in turn.
CommitOutcome sqlite_commit_batch(DbConnection* c, const std::vector<DbWrite>& writes,
                                  int* failed) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Its statements are kept by slot, of one row each.
    const StoreSql slot = writes[i].rows == 1 ? writes[i].slot : StoreSql::count;
    DbCursor cursor;
    const bool ok = sqlite_run(c, slot, writes[i].sql, writes[i].params, &cursor);
    sqlite_finish(&cursor);
    if (!ok) {
      *failed = static_cast<int>(i);
      sqlite_rollback(c);
      return CommitOutcome::refused;
    }
  }
  return sqlite_commit(c);
}

// The one write lock serves the figures' writes as every other.
bool sqlite_begin_write(DbConnection* c) { return exec(c, "BEGIN IMMEDIATE"); }
// A deferred transaction takes its snapshot at its first read.
bool sqlite_begin_snapshot(DbConnection* c) { return exec(c, "BEGIN"); }

bool sqlite_pause_change_log(DbConnection* c, bool paused) {
  return exec(c, paused ? "DROP TRIGGER IF EXISTS pages_note_insert" : kSqliteInsertTrigger);
}

int sqlite_session_id(const DbConnection&) { return 0; }
bool sqlite_end_session(DbConnection*, int) { return true; }

}  // namespace

const StoreBackend kSqliteBackend = {
    .name = "sqlite",
    .placeholder = '?',
    .substring_position = "instr",
    .not_indexed = "+",
    .schema = &SchemaStep::sqlite,
    .rows_per_insert = 1,
    .bulk_rows_per_insert = 1,
    .one_writer = true,
    .connect = sqlite_connect,
    .disconnect = sqlite_disconnect,
    .lost = sqlite_lost,
    .exec = sqlite_exec,
    .run = sqlite_run,
    .next = sqlite_next,
    .finish = sqlite_finish,
    .integer = sqlite_integer,
    .real = sqlite_real,
    .bytes = sqlite_bytes,
    .result_row = sqlite_result_row,
    .begin_migration = sqlite_begin_migration,
    .read_version = sqlite_read_version,
    .write_version = sqlite_write_version,
    .check_writable = sqlite_check_writable,
    .begin_batch = sqlite_begin_batch,
    .commit_batch = sqlite_commit_batch,
    .commit = sqlite_commit,
    .rollback = sqlite_rollback,
    .session_id = sqlite_session_id,
    .end_session = sqlite_end_session,
    .begin_write = sqlite_begin_write,
    .begin_snapshot = sqlite_begin_snapshot,
    // In WAL mode, NORMAL syncs at checkpoints only: a crash may lose the
    // newest such commits, never the database.
    .lazy_commits = "PRAGMA synchronous=NORMAL",
    // A batch dirties pages all over the figures' tables: past SQLite's
    // default 2 MiB cache, it spills them into the log mid-transaction
    // (written twice when touched again) and reads evicted ones back. Each
    // of a batch's statements keeps the pages it changes in a statement
    // journal, to undo itself alone: once one passed 64 KiB, every later
    // one of the transaction went to a temporary file, as many bytes as
    // the batch's log and a write call for each page; in memory, a page
    // copy each.
    .writer_setup = "PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY",
    .pause_change_log = sqlite_pause_change_log,
    // Without statistics SQLite plans as for a big table, which it is.
    .after_bulk_load = "",
};
