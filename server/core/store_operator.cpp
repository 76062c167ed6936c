// The operator's changes, written once for both backends through the
// backend table, on a connection of their own. The running servers' pool
// and writer are not involved: each change is a write transaction of the
// store's kind (SQLite's write lock, PostgreSQL's figures lock), ordered
// with theirs, that keeps the figures exact as the writer does; the
// changed groups' percentiles are computed again before the command ends.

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
  Store store;  // its statements, for the figures' functions; no pool, no writer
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

// The exact figures of `changed` computed again, so that the pages show
// the change's percentiles without waiting for a server's refresher.
StoreStatus refresh(OperatorStore* s, const std::vector<GroupKey>& changed) {
  if (changed.empty() || refresh_groups(&s->store, &s->conn, changed, false)) return {};
  return failure_of(s->conn);
}

// In one write transaction: the result's `held` set to `held` (0 shown)
// with `reason`, and its figures moved between counted and held when that
// changes which it is. `found` says whether there is a result `id`,
// `was_held` whether it was held before.
StoreStatus change_held(OperatorStore* s, uint64_t id, int held, const std::string& reason,
                        bool* found, bool* was_held) {
  const StoreBackend& b = *s->backend;
  Store* st = &s->store;
  DbConnection* c = &s->conn;
  DbParams key;
  key.integer(static_cast<int64_t>(id));
  FigureRow row;
  *found = false;
  c->cause.clear();
  if (!b.begin_write(c)) return failure_of(*c);
  const auto fail = [&] {
    const StoreStatus status = failure_of(*c);
    b.rollback(c);
    return status;
  };
  if (!query_rows(b, c, StoreSql::operator_read, sql_of(st, StoreSql::operator_read), key,
                  [&](const DbCursor& cur) {
                    read_figure_row(b, cur, &row, was_held);
                    *found = true;
                  }))
    return fail();
  FigureDelta delta;
  if (*found && held != 0 && !*was_held) hold_row(&delta, row);
  if (*found && held == 0 && *was_held) release_row(&delta, row);
  std::vector<DbWrite> writes;
  if (*found && (held != 0 || *was_held)) {
    DbWrite update;
    update.sql = with_placeholders(b, "UPDATE results SET held = ?, held_reason = ? WHERE id = ?");
    update.params.integer(held);
    update.params.text(reason);
    update.params.integer(static_cast<int64_t>(id));
    writes.push_back(update);
  }
  add_figure_writes(st, delta, &writes);
  if (!run_writes(b, c, writes)) return fail();
  if (held != 0 && !*was_held && *found && !mend_best(st, c, {row})) return fail();
  if (b.commit(c) != CommitOutcome::committed) return failure_of(*c);
  return refresh(s, changed_groups(delta));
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
  s->store.target = target;
  init_statements(&s->store, s->backend);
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
  bool removed = false;
  std::vector<GroupKey> changed;
  store->conn.cause.clear();
  if (!remove_with_figures(&store->store, &store->conn, StoreSql::operator_read, p, &removed,
                           &changed))
    return failure_of(store->conn);
  return found_or_not(refresh(store, changed), removed);
}

StoreStatus operator_hold(OperatorStore* store, uint64_t id, const std::string& reason) {
  bool found = false, was_held = false;
  const StoreStatus status = change_held(store, id, kHeldByOperator, reason, &found, &was_held);
  return found_or_not(status, found);
}

StoreStatus operator_release(OperatorStore* store, uint64_t id, bool* was_held) {
  bool found = false;
  *was_held = false;
  const StoreStatus status = change_held(store, id, 0, "", &found, was_held);
  return found_or_not(status, found);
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
