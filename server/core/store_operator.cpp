// The operator's changes, written once for both backends through the
// backend table, on a connection of their own. The running servers' pool
// and writer are not involved: the database's own locks order these
// statements with theirs (SQLite's busy timeout, PostgreSQL's row locks).

#include "store_operator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "db_target.h"
#include "store_core.h"

struct OperatorStore {
  const StoreBackend* backend = nullptr;
  DbConnection conn;
};

namespace {

// The copy's file: it holds the address hashes, as the database does.
constexpr int kCopyMode = 0600;
// SQLite answers busy when another connection holds a lock that a backup
// step needs for a moment; the copy tries again this often.
constexpr int kBackupTries = 50;
constexpr auto kBackupPause = std::chrono::milliseconds(100);

std::string sql(const OperatorStore* s, const std::string& text) {
  return with_placeholders(*s->backend, text);
}

// One write; the rows it changed to `changed`.
StoreStatus write(OperatorStore* s, const std::string& text, const DbParams& params,
                  int64_t* changed) {
  s->conn.cause.clear();
  if (!run_write(*s->backend, &s->conn, StoreSql::count, sql(s, text), params, changed))
    return failure_of(s->conn);
  return {};
}

// Whether a result `id` exists, into `found`.
StoreStatus exists(OperatorStore* s, uint64_t id, bool* found) {
  DbParams p;
  p.integer(static_cast<int64_t>(id));
  *found = false;
  s->conn.cause.clear();
  if (!query_rows(*s->backend, &s->conn, StoreSql::count,
                  sql(s, "SELECT 1 FROM results WHERE id = ?"), p,
                  [&](const DbCursor&) { *found = true; }))
    return failure_of(s->conn);
  return {};
}

StoreStatus changed_one(StoreStatus status, int64_t changed) {
  if (status.code == StoreCode::ok && changed == 0) status.code = StoreCode::not_found;
  return status;
}

std::string sqlite_message(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

bool make_new_file(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCopyMode);
  if (fd < 0) {
    *error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

// Every page from one snapshot of `from` into `to`, trying again while
// another connection holds a lock a step needs.
bool copy_pages(sqlite3* from, sqlite3* to, std::string* error) {
  for (int attempt = 0; attempt < kBackupTries; ++attempt) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) {
      *error = sqlite_message(to);
      return false;
    }
    const int stepped = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (stepped == SQLITE_DONE && sqlite3_errcode(to) == SQLITE_OK) return true;
    if (stepped != SQLITE_BUSY && stepped != SQLITE_LOCKED) {
      *error = sqlite_message(to);
      return false;
    }
    std::this_thread::sleep_for(kBackupPause);
  }
  *error = "the database stayed locked";
  return false;
}

}  // namespace

OperatorStore* open_operator_store(const std::string& target, std::string* error) {
  DatabaseTarget read;
  if (!read_database_target(target, &read, error)) return nullptr;
  auto* s = new OperatorStore;
  s->backend = read.kind == TargetKind::postgresql ? &kPostgresqlBackend : &kSqliteBackend;
  int version = 0;
  if (!s->backend->connect(target, false, &s->conn, error)) {
    *error = hide_password(*error, target);
  } else if (!s->backend->read_version(&s->conn, &version)) {
    *error = "cannot read the schema version: " + failure_of(s->conn).cause;
  } else if (version != latest_schema_version()) {
    *error = "the database's schema is version " + std::to_string(version) +
             ", this program's " + std::to_string(latest_schema_version()) +
             ": start the server of this version on it first";
  } else {
    return s;
  }
  close_operator_store(s);
  return nullptr;
}

void close_operator_store(OperatorStore* store) {
  if (store == nullptr) return;
  store->backend->disconnect(&store->conn);
  delete store;
}

StoreStatus operator_remove(OperatorStore* store, uint64_t id) {
  DbParams p;
  p.integer(static_cast<int64_t>(id));
  int64_t changed = 0;
  const StoreStatus status = write(store, "DELETE FROM results WHERE id = ?", p, &changed);
  return changed_one(status, changed);
}

StoreStatus operator_hold(OperatorStore* store, uint64_t id, const std::string& reason) {
  DbParams p;
  p.integer(kHeldByOperator);
  p.text(reason);
  p.integer(static_cast<int64_t>(id));
  int64_t changed = 0;
  const StoreStatus status =
      write(store, "UPDATE results SET held = ?, held_reason = ? WHERE id = ?", p, &changed);
  return changed_one(status, changed);
}

StoreStatus operator_release(OperatorStore* store, uint64_t id, bool* was_held) {
  DbParams p;
  p.integer(static_cast<int64_t>(id));
  int64_t changed = 0;
  const StoreStatus status = write(
      store, "UPDATE results SET held = 0, held_reason = '' WHERE id = ? AND held <> 0", p,
      &changed);
  *was_held = changed > 0;
  if (status.code != StoreCode::ok || changed > 0) return status;
  bool found = false;
  const StoreStatus looked = exists(store, id, &found);
  if (looked.code != StoreCode::ok) return looked;
  return {found ? StoreCode::ok : StoreCode::not_found, {}};
}

StoreStatus operator_uploads_from(OperatorStore* store, const std::string& hash_prefix,
                                  std::vector<StoredResult>* out) {
  // Hex digits hold no pattern character of LIKE.
  DbParams p;
  p.text(hash_prefix + "%");
  const std::string text = select_results(ColumnSet::read_back) +
                           " WHERE address_hash LIKE ? ORDER BY received_ms, id";
  out->clear();
  store->conn.cause.clear();
  const StoreBackend& b = *store->backend;
  if (!query_rows(b, &store->conn, StoreSql::count, sql(store, text), p, [&](const DbCursor& c) {
        out->emplace_back();
        b.result_row(c, &out->back());
      }))
    return failure_of(store->conn);
  return {};
}

StoreStatus backup_sqlite(const std::string& target, const std::string& copy, int64_t* results) {
  std::string error;
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  bool ok = sqlite3_open_v2(target.c_str(), &from, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (!ok) error = "cannot open " + target + ": " + sqlite_message(from);
  ok = ok && make_new_file(copy, &error);
  const bool made = ok;
  if (ok && sqlite3_open_v2(copy.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = "cannot open " + copy + ": " + sqlite_message(to);
    ok = false;
  }
  if (ok) sqlite3_busy_timeout(from, static_cast<int>(kBackupPause.count()));
  ok = ok && copy_pages(from, to, &error);
  sqlite3_stmt* count = nullptr;
  if (ok && (sqlite3_prepare_v2(to, "SELECT count(*) FROM results", -1, &count, nullptr) !=
                 SQLITE_OK ||
             sqlite3_step(count) != SQLITE_ROW)) {
    error = "the copy cannot be read: " + sqlite_message(to);
    ok = false;
  }
  if (ok) *results = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  sqlite3_close(to);
  sqlite3_close(from);
  if (ok) return {};
  // A copy cut short is no backup; it must not be taken for one.
  if (made) unlink(copy.c_str());
  return {StoreCode::failed, one_line(error)};
}
