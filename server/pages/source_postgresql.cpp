// The read side on PostgreSQL through libpq: one connection of its own,
// every statement with bound parameters; result rows in binary form,
// counters in text form. A connection whose server went away (a restart, a
// cut link) still says CONNECTION_OK until it is used: the caller learns
// it from a failed call and `lost`, and opens a new one.
#include <libpq-fe.h>

#include <limits>
#include <memory>

#include "log.h"
#include "pg_connect.h"
#include "result_columns.h"
#include "source.h"
#include "text.h"

struct Source {
  PGconn* db = nullptr;
  std::string target;
};

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A counter or id from a text-format result; 0 if it is not one.
int64_t int_of(const PGresult* r, int row, int column) {
  int64_t value = 0;
  parse_integer(PQgetvalue(r, row, column), std::numeric_limits<int64_t>::min(),
                std::numeric_limits<int64_t>::max(), &value);
  return value;
}

// Result rows come in binary format, which the shared row reader reads.
constexpr int kBinaryRows = 1;

// Why the call on `db` that gave `r` failed, into `error`: the
// statement's own message when it has one, else the connection's. False,
// for the caller to return.
bool failed(PGconn* db, const PGresult* r, std::string* error) {
  const char* said = r != nullptr ? PQresultErrorMessage(r) : "";
  if (*said == '\0') said = PQerrorMessage(db);
  *error = *said != '\0' ? one_line(said) : "PostgreSQL gave no reason";
  return false;
}

// `r` answered PGRES_TUPLES_OK, or `error` says why not.
bool tuples_ok(PGconn* db, const PGresult* r, std::string* error) {
  return PQresultStatus(r) == PGRES_TUPLES_OK || failed(db, r, error);
}

bool command_ok(PGconn* db, const char* sql, std::string* error) {
  Result r(PQexec(db, sql));
  ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
  if (error != nullptr) failed(db, r.get(), error);
  return false;
}

Source* pg_open(const std::string& target, std::string* error) {
  PGconn* db = connect_postgresql(target);
  if (PQstatus(db) != CONNECTION_OK) {
    *error = libpq_error(db, target);
    PQfinish(db);
    return nullptr;
  }
  return new Source{db, target};
}

void pg_close(Source* source) {
  if (source == nullptr) return;
  PQfinish(source->db);
  delete source;
}

// Rows come in pages through a cursor, so a million results never sit in
// one libpq result at once.
bool pg_load_all(Source* source, Cache* cache, int64_t window, int64_t* last_seq,
                 std::vector<int64_t>* recent, std::string* error) {
  constexpr const char* kFetch = "FETCH 20000 FROM pages_all";
  PGconn* db = source->db;
  if (!command_ok(db, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error)) return false;
  bool ok = true;
  {
    Result r(PQexec(db, "SELECT coalesce(max(seq), 0) FROM pages_changes"));
    ok = tuples_ok(db, r.get(), error) && PQntuples(r.get()) == 1;
    if (ok) *last_seq = int_of(r.get(), 0, 0);
  }
  if (ok) {
    std::string after = std::to_string(*last_seq - window);
    const char* values[1] = {after.c_str()};
    Result r(PQexecParams(db, "SELECT seq FROM pages_changes WHERE seq > $1::bigint", 1, nullptr,
                          values, nullptr, nullptr, 0));
    ok = tuples_ok(db, r.get(), error);
    for (int i = 0; ok && i < PQntuples(r.get()); ++i) recent->push_back(int_of(r.get(), i, 0));
  }
  const std::string declare =
      "DECLARE pages_all NO SCROLL BINARY CURSOR FOR " + select_results(ColumnSet::pages);
  ok = ok && command_ok(db, declare.c_str(), error);
  StoredResult row;
  while (ok) {
    Result r(PQexec(db, kFetch));
    if (!tuples_ok(db, r.get(), error)) {
      ok = false;
      break;
    }
    int n = PQntuples(r.get());
    for (int i = 0; i < n; ++i) {
      read_pg_result_row(r.get(), i, ColumnSet::pages, &row);
      cache_append_bulk(cache, row);
    }
    if (n == 0) break;
  }
  if (!ok && error->empty()) failed(db, nullptr, error);
  // A transaction that did not end would hold later reads on this
  // snapshot: the load fails, and `lost` says so.
  const bool ended = command_ok(db, ok ? "COMMIT" : "ROLLBACK", ok ? error : nullptr);
  return ok && ended;
}

bool pg_changes(Source* source, int64_t after, std::size_t limit, std::vector<Change>* out,
                std::string* error) {
  out->clear();
  std::string after_text = std::to_string(after);
  std::string limit_text = std::to_string(limit);
  const char* values[2] = {after_text.c_str(), limit_text.c_str()};
  Result r(PQexecParams(source->db,
                        "SELECT seq, id FROM pages_changes WHERE seq > $1::bigint "
                        "ORDER BY seq LIMIT $2::bigint",
                        2, nullptr, values, nullptr, nullptr, 0));
  if (!tuples_ok(source->db, r.get(), error)) return false;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out->push_back({int_of(r.get(), i, 0), static_cast<uint64_t>(int_of(r.get(), i, 1))});
  }
  return true;
}

bool pg_fetch(Source* source, uint64_t id, StoredResult* out, bool* found, std::string* error) {
  std::string id_value = std::to_string(static_cast<int64_t>(id));
  const char* values[1] = {id_value.c_str()};
  std::string sql = select_results(ColumnSet::pages) + " WHERE id = $1::bigint";
  Result r(PQexecParams(source->db, sql.c_str(), 1, nullptr, values, nullptr, nullptr,
                        kBinaryRows));
  if (!tuples_ok(source->db, r.get(), error)) return false;
  *found = PQntuples(r.get()) == 1;
  if (*found) read_pg_result_row(r.get(), 0, ColumnSet::pages, out);
  return true;
}

bool pg_lost(const Source* source) {
  return PQstatus(source->db) != CONNECTION_OK || PQtransactionStatus(source->db) != PQTRANS_IDLE;
}

bool pg_reconnect(Source* source) {
  PQfinish(source->db);
  source->db = connect_postgresql(source->target);
  return PQstatus(source->db) == CONNECTION_OK;
}

}  // namespace

const SourceOps kPostgresSource = {
    .name = "postgresql",
    .ordered_commits = false,
    .open = pg_open,
    .close = pg_close,
    .load_all = pg_load_all,
    .changes = pg_changes,
    .fetch = pg_fetch,
    .lost = pg_lost,
    .reconnect = pg_reconnect,
};
