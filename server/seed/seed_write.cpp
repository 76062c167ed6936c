// The bulk writers: rows as they come (SQLite: big transactions of one
// prepared INSERT; PostgreSQL: one COPY), the figures' changes gathered
// beside them, and around a bulk load the results' indexes dropped and
// built again after, which sorts each once instead of landing every row on
// pages all over it. The figures are written, and their percentiles
// computed, by the store's own functions.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "db_target.h"
#include "pg_connect.h"
#include "result_columns.h"
#include "seed.h"
#include "store_figures.h"

namespace {

constexpr uint64_t kSqliteRowsPerTransaction = 50000;
constexpr std::size_t kCopyChunkBytes = 1 << 20;
// The server forgets address hashes after 30 days by default; older seeded
// rows come without one, as in a database that has been running, so that
// the server's first purge does not rewrite a million rows.
constexpr int64_t kKeptAddressMs = 30LL * 24 * 3600 * 1000;
// SQLite's page cache while loading, in KiB (SQLite's negative form):
// the indexes' sorts and the figures' tables work in it.
constexpr const char* kBulkCache = "PRAGMA cache_size=-262144";
// PostgreSQL's memory for sorting an index being built.
constexpr const char* kBulkSortMemory = "SET maintenance_work_mem = '512MB'";
// The figures' changes a load may gather before it writes them: far more
// than the generator's groups and buckets, so that a seed writes them once.
constexpr std::size_t kFlushKeys = 8'000'000;

int64_t address_cutoff_ms() {
  return static_cast<int64_t>(std::time(nullptr)) * 1000 - kKeptAddressMs;
}

std::string hex64(uint64_t* state) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int word = 0; word < 4; ++word) {
    uint64_t bits = seed_random(state);
    for (int i = 0; i < 16; ++i, bits >>= 4) text += kHex[bits & 15];
  }
  return text;
}

// A generated result as an upload would have brought it: the hashes are
// made up, and a row older than the server keeps addresses for has its
// address hash forgotten already (NULL).
NewResult as_upload(const StoredResult& r, int64_t cutoff_ms, uint64_t* state) {
  NewResult upload;
  upload.id = r.id;
  upload.submission = r.submission;
  upload.model_key = r.model_key;
  upload.received_ms = r.received_ms;
  if (r.received_ms >= cutoff_ms) upload.address_hash = hex64(state);
  upload.body_digest = hex64(state);
  upload.token_hash = hex64(state);
  return upload;
}

// COPY's text form: backslash, tab and line breaks escaped; bytes as bytea
// hex so that any byte goes in unchanged.
void copy_bytes(std::string* line, const std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  *line += "\\\\x";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    *line += kHex[u >> 4];
    *line += kHex[u & 15];
  }
}

void copy_text(std::string* line, const std::string& value) {
  for (char c : value) {
    if (c == '\\')
      *line += "\\\\";
    else if (c == '\t')
      *line += "\\t";
    else if (c == '\n')
      *line += "\\n";
    else if (c == '\r')
      *line += "\\r";
    else
      *line += c;
  }
}

// One value in COPY's text form, by how the column takes it.
void copy_field(std::string* line, const DbParam& p) {
  if (p.null) {
    *line += "\\N";
    return;
  }
  char number[64];
  switch (p.kind) {
    case ValueKind::integer:
      *line += std::to_string(p.integer);
      break;
    case ValueKind::real:
      std::snprintf(number, sizeof number, "%.17g", p.real);
      *line += number;
      break;
    case ValueKind::text:
      copy_text(line, p.text);
      break;
    case ValueKind::bytes:
      copy_bytes(line, p.text);
      break;
  }
}

// One load: the store's statements, the connection, the figures gathered.
struct Load {
  Store store;
  DbConnection conn;
  bool sqlite = true;
  bool bulk = false;
  FigureDelta delta;
  DbParams params;
  uint64_t state = 0x5eed;  // the made-up hashes'
  int64_t cutoff_ms = 0;
};

const StoreBackend& backend(const Load& load) { return *load.store.backend; }

bool exec(Load* load, const char* sql) { return backend(*load).exec(&load->conn, sql); }

// The row's values into `load->params`, its figures into the delta.
void take_row(Load* load, const StoredResult& r) {
  load->params.items.clear();
  add_insert_params(&load->params, as_upload(r, load->cutoff_ms, &load->state),
                    HoldVerdict{r.held, r.held_reason});
  add_row(&load->delta, figure_row(r), r.held);
}

bool flush_figures(Load* load) {
  if (delta_empty(load->delta)) return true;
  const bool ok = write_delta(&load->store, &load->conn, load->delta);
  load->delta = FigureDelta();
  return ok;
}

bool sqlite_rows(Load* load, const ResultSource& source) {
  const StoreBackend& b = backend(*load);
  StoredResult r;
  uint64_t n = 0;
  bool ok = exec(load, "BEGIN");
  while (ok && source.next(source.context, &r)) {
    take_row(load, r);
    ok = run_write(b, &load->conn, StoreSql::insert_one, sql_of(&load->store, StoreSql::insert_one),
                   load->params);
    if (ok && delta_keys(load->delta) >= kFlushKeys) ok = flush_figures(load);
    if (ok && ++n % kSqliteRowsPerTransaction == 0) ok = exec(load, "COMMIT") && exec(load, "BEGIN");
  }
  if (ok) return exec(load, "COMMIT");
  b.rollback(&load->conn);
  return false;
}

bool copy_start(Load* load) {
  const std::string copy = "COPY results(" + column_names(ColumnSet::every) + ") FROM STDIN";
  PGresult* r = PQexec(load->conn.pg, copy.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  return ok;
}

bool copy_end(Load* load, bool ok) {
  PGconn* db = load->conn.pg;
  const bool ended = PQputCopyEnd(db, ok ? nullptr : "seeding stopped") == 1;
  PGresult* r = PQgetResult(db);
  ok = ok && ended && PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while ((r = PQgetResult(db)) != nullptr) PQclear(r);
  return ok;
}

bool pg_rows(Load* load, const ResultSource& source) {
  PGconn* db = load->conn.pg;
  bool ok = copy_start(load);
  std::string chunk;
  StoredResult r;
  while (ok && source.next(source.context, &r)) {
    take_row(load, r);
    for (std::size_t k = 0; k < load->params.items.size(); ++k) {
      if (k > 0) chunk += '\t';
      copy_field(&chunk, load->params.items[k]);
    }
    chunk += '\n';
    if (chunk.size() >= kCopyChunkBytes) {
      ok = PQputCopyData(db, chunk.data(), static_cast<int>(chunk.size())) == 1;
      chunk.clear();
    }
    // The figures' statements wait for the COPY to end.
    if (ok && delta_keys(load->delta) >= kFlushKeys)
      ok = copy_end(load, true) && flush_figures(load) && copy_start(load);
  }
  if (ok && !chunk.empty())
    ok = PQputCopyData(db, chunk.data(), static_cast<int>(chunk.size())) == 1;
  return copy_end(load, ok);
}

bool drop_indexes(Load* load) {
  for (std::size_t i = 0; i < kResultIndexCount; ++i) {
    const std::string sql = std::string("DROP INDEX IF EXISTS ") + kResultIndexes[i].name;
    if (!exec(load, sql.c_str())) return false;
  }
  return true;
}

bool build_indexes(Load* load) {
  for (std::size_t i = 0; i < kResultIndexCount; ++i) {
    const std::string sql = create_index_sql(kResultIndexes[i]);
    if (!exec(load, sql.c_str())) return false;
  }
  return true;
}

// The rows of a bulk load go in without the results' indexes and the
// pages' change log, which come back whether the rows did or not: a
// database left without them would go on without a word.
bool load_rows(Load* load, const ResultSource& source) {
  const StoreBackend& b = backend(*load);
  DbConnection* c = &load->conn;
  if (!load->bulk) return load->sqlite ? sqlite_rows(load, source) : pg_rows(load, source);
  // A rollback journal instead of the log: a page added at the end of the
  // file is written once, not to the log and again into the file.
  if (load->sqlite && !exec(load, "PRAGMA journal_mode=DELETE")) return false;
  bool ok = drop_indexes(load) && b.pause_change_log(c, true) &&
            (load->sqlite ? sqlite_rows(load, source) : pg_rows(load, source));
  const std::string cause = c->cause;
  b.rollback(c);
  const bool restored = build_indexes(load) && b.pause_change_log(c, false) &&
                        (!load->sqlite || exec(load, "PRAGMA journal_mode=WAL")) &&
                        (*b.after_bulk_load == '\0' || exec(load, b.after_bulk_load));
  if (!ok) c->cause = cause;
  return ok && restored;
}

// What the whole load does, in order; the first step that fails stops it.
bool load_all(Load* load, const ResultSource& source) {
  DbConnection* c = &load->conn;
  const bool set_up =
      load->sqlite ? exec(load, "PRAGMA synchronous=OFF") && exec(load, kBulkCache)
                   : exec(load, "SET synchronous_commit = off") && exec(load, kBulkSortMemory) &&
                         exec(load, "SET statement_timeout = 0");
  if (!set_up || !load_rows(load, source)) return false;
  if (!exec(load, "BEGIN") || !flush_figures(load) ||
      !recent_uploads_from_rows(&load->store, c, kRecentRowsMs) || !exec(load, "COMMIT"))
    return false;
  // Every group the load touched is stale: its percentiles, now.
  return refresh_groups(&load->store, c, {}, true);
}

bool vector_next(void* context, StoredResult* out) {
  auto* at = static_cast<std::pair<const std::vector<StoredResult>*, std::size_t>*>(context);
  if (at->second >= at->first->size()) return false;
  *out = (*at->first)[at->second++];
  return true;
}

}  // namespace

bool write_results(const std::string& target, const ResultSource& source, std::string* error) {
  Load load;
  load.sqlite = target_kind(target) == TargetKind::sqlite;
  load.bulk = source.expected >= kBulkRows;
  load.cutoff_ms = address_cutoff_ms();
  load.store.target = target;
  init_statements(&load.store, load.sqlite ? &kSqliteBackend : &kPostgresqlBackend);
  const StoreBackend& b = backend(load);
  bool ok = b.connect(target, false, &load.conn, error);
  if (ok && !load_all(&load, source)) {
    *error = failure_of(load.conn).cause;
    if (!load.sqlite && load.conn.pg != nullptr && *PQerrorMessage(load.conn.pg) != '\0')
      *error = libpq_error(load.conn.pg, target);
    ok = false;
  }
  b.rollback(&load.conn);
  b.disconnect(&load.conn);
  return ok;
}

bool insert_results(const std::string& target, const std::vector<StoredResult>& results,
                    std::string* error) {
  std::pair<const std::vector<StoredResult>*, std::size_t> at{&results, 0};
  return write_results(target, {vector_next, &at, results.size()}, error);
}
