// The read side on SQLite: a connection of its own beside the store's
// writer (WAL lets readers and one writer work at once). A failed read
// (the writer's lock outlasting the busy timeout, an I/O error) leaves the
// connection as it was, and the next read tries again; only a read
// transaction left open, which would keep every later read on its old
// snapshot, needs a new connection.
#include <sqlite3.h>

#include "db_target.h"
#include "log.h"
#include "result_columns.h"
#include "source.h"

struct Source {
  sqlite3* db = nullptr;
  std::string target;
};

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Why the latest call on `db` failed, into `error`; false, for the caller
// to return.
bool failed(sqlite3* db, std::string* error) {
  *error = one_line(sqlite3_errmsg(db));
  return false;
}

bool run(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = one_line(message != nullptr ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}


// nullptr with `error` set on failure.
sqlite3* open_connection(const std::string& target, std::string* error) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(target.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = db != nullptr ? one_line(sqlite3_errmsg(db)) : "cannot open the database";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

Source* sqlite_open(const std::string& target, std::string* error) {
  sqlite3* db = open_connection(target, error);
  return db != nullptr ? new Source{db, target} : nullptr;
}

void sqlite_close(Source* source) {
  if (source == nullptr) return;
  sqlite3_close(source->db);
  delete source;
}

// One writer at a time: entries appear in seq order, so `recent` stays empty.
bool sqlite_load_all(Source* source, Cache* cache, int64_t, int64_t* last_seq,
                     std::vector<int64_t>*, std::string* error) {
  if (!run(source->db, "BEGIN", error)) return false;
  bool ok = true;
  sqlite3_stmt* st = nullptr;
  ok = sqlite3_prepare_v2(source->db, "SELECT coalesce(max(seq), 0) FROM pages_changes", -1, &st,
                          nullptr) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_ROW;
  if (ok) *last_seq = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  st = nullptr;
  const std::string sql = select_results(ColumnSet::pages);
  ok = ok && sqlite3_prepare_v2(source->db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  StoredResult row;
  int step = SQLITE_DONE;
  while (ok && (step = sqlite3_step(st)) == SQLITE_ROW) {
    read_sqlite_result_row(st, ColumnSet::pages, &row);
    cache_append_bulk(cache, row);
  }
  ok = ok && step == SQLITE_DONE;
  if (!ok) failed(source->db, error);
  sqlite3_finalize(st);
  // A transaction that did not end would hold later reads on this
  // snapshot: the load fails, and `lost` says so.
  const bool ended = run(source->db, "COMMIT", ok ? error : nullptr);
  return ok && ended;
}

bool sqlite_changes(Source* source, int64_t after, std::size_t limit, std::vector<Change>* out,
                    std::string* error) {
  out->clear();
  sqlite3_stmt* st = nullptr;
  const char* sql = "SELECT seq, id FROM pages_changes WHERE seq > ?1 ORDER BY seq LIMIT ?2";
  if (sqlite3_prepare_v2(source->db, sql, -1, &st, nullptr) != SQLITE_OK)
    return failed(source->db, error);
  sqlite3_bind_int64(st, 1, after);
  sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(limit));
  int step = SQLITE_DONE;
  while ((step = sqlite3_step(st)) == SQLITE_ROW) {
    out->push_back(
        {sqlite3_column_int64(st, 0), static_cast<uint64_t>(sqlite3_column_int64(st, 1))});
  }
  const bool ok = step == SQLITE_DONE || failed(source->db, error);
  sqlite3_finalize(st);
  return ok;
}

bool sqlite_fetch(Source* source, uint64_t id, StoredResult* out, bool* found,
                  std::string* error) {
  const std::string sql = select_results(ColumnSet::pages) + " WHERE id = ?1";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(source->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return failed(source->db, error);
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
  int step = sqlite3_step(st);
  *found = step == SQLITE_ROW;
  if (*found) read_sqlite_result_row(st, ColumnSet::pages, out);
  const bool ok = step == SQLITE_ROW || step == SQLITE_DONE || failed(source->db, error);
  sqlite3_finalize(st);
  return ok;
}

bool sqlite_lost(const Source* source) { return sqlite3_get_autocommit(source->db) == 0; }

// The old connection stays until a new one is open, so `db` is never null.
bool sqlite_reconnect(Source* source) {
  std::string ignored;
  sqlite3* fresh = open_connection(source->target, &ignored);
  if (fresh == nullptr) return false;
  sqlite3_close(source->db);
  source->db = fresh;
  return true;
}

}  // namespace

const SourceOps kSqliteSource = {
    .name = "sqlite",
    .ordered_commits = true,
    .open = sqlite_open,
    .close = sqlite_close,
    .load_all = sqlite_load_all,
    .changes = sqlite_changes,
    .fetch = sqlite_fetch,
    .lost = sqlite_lost,
    .reconnect = sqlite_reconnect,
};

const SourceOps* source_for(const std::string& target) {
  return target_kind(target) == TargetKind::postgresql ? &kPostgresSource : &kSqliteSource;
}
