// The read side on PostgreSQL through libpq: one connection of its own,
// every statement with bound parameters, results in text form.
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "source.h"

struct Source {
  PGconn* db = nullptr;
};

namespace {

// Two servers opening at once must not race on replacing the trigger
// function, so the setup runs under one transaction-scoped advisory lock.
constexpr const char* kChangeLogSetup =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(7401512);"
    "CREATE TABLE IF NOT EXISTS pages_changes("
    "  seq BIGSERIAL PRIMARY KEY, id BIGINT NOT NULL);"
    "CREATE OR REPLACE FUNCTION pages_note_change() RETURNS trigger LANGUAGE plpgsql AS $$"
    "  BEGIN"
    "    IF TG_OP = 'DELETE' THEN INSERT INTO pages_changes(id) VALUES (OLD.id);"
    "    ELSE INSERT INTO pages_changes(id) VALUES (NEW.id); END IF;"
    "    RETURN NULL;"
    "  END $$;"
    "CREATE OR REPLACE TRIGGER pages_note_change"
    "  AFTER INSERT OR DELETE OR UPDATE OF held, held_reason, score, model_key, sarvolin_version"
    "  ON results FOR EACH ROW EXECUTE FUNCTION pages_note_change();"
    "COMMIT;";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A bytea column in hex output ("\x4142"), or a text column as it stands.
std::string bytes_of(const PGresult* r, int row, int column) {
  const char* value = PQgetvalue(r, row, column);
  int length = PQgetlength(r, row, column);
  std::string text(value, static_cast<std::size_t>(length));
  if (PQftype(r, column) != 17 /* bytea */ || text.rfind("\\x", 0) != 0) return text;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1]));
  }
  return out;
}

int64_t int_of(const PGresult* r, int row, int column) {
  return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

void read_row(const PGresult* r, int i, StoredResult* out) {
  out->id = static_cast<uint64_t>(int_of(r, i, 0));
  out->submission.cpu = bytes_of(r, i, 1);
  out->submission.cpu_cores = int_of(r, i, 2);
  out->submission.cpu_threads = int_of(r, i, 3);
  out->submission.memory_mb = int_of(r, i, 4);
  out->submission.operating_system = bytes_of(r, i, 5);
  out->submission.compiler = bytes_of(r, i, 6);
  out->submission.sarvolin_version = bytes_of(r, i, 7);
  out->submission.score = std::strtod(PQgetvalue(r, i, 8), nullptr);
  out->submission.duration_ms = int_of(r, i, 9);
  out->received_ms = int_of(r, i, 10);
  out->model_key = bytes_of(r, i, 11);
  out->held = int_of(r, i, 12) != 0;
  out->held_reason = bytes_of(r, i, 13);
}

// The columns with held as an integer whatever type the store gave it.
std::string select_columns() {
  return "SELECT id, cpu, cpu_cores, cpu_threads, memory_mb, operating_system, compiler, "
         "sarvolin_version, score, duration_ms, received_ms, model_key, held::int, held_reason "
         "FROM results";
}

bool command_ok(PGconn* db, const char* sql, std::string* error) {
  Result r(PQexec(db, sql));
  ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
  if (error != nullptr) *error = PQerrorMessage(db);
  return false;
}

Source* pg_open(const std::string& target, std::string* error) {
  PGconn* db = PQconnectdb(target.c_str());
  if (PQstatus(db) != CONNECTION_OK) {
    *error = PQerrorMessage(db);
    PQfinish(db);
    return nullptr;
  }
  Result quiet(PQexec(db, "SET client_min_messages TO warning"));
  if (!command_ok(db, kChangeLogSetup, error)) {
    *error = "cannot add the change log (has the store created the results table?): " + *error;
    PQfinish(db);
    return nullptr;
  }
  return new Source{db};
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
    ok = PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1;
    if (ok) *last_seq = int_of(r.get(), 0, 0);
  }
  if (ok) {
    std::string after = std::to_string(*last_seq - window);
    const char* values[1] = {after.c_str()};
    Result r(PQexecParams(db, "SELECT seq FROM pages_changes WHERE seq > $1::bigint", 1, nullptr,
                          values, nullptr, nullptr, 0));
    ok = PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    for (int i = 0; ok && i < PQntuples(r.get()); ++i) recent->push_back(int_of(r.get(), i, 0));
  }
  std::string declare = "DECLARE pages_all NO SCROLL CURSOR FOR " + select_columns();
  ok = ok && command_ok(db, declare.c_str(), error);
  StoredResult row;
  while (ok) {
    Result r(PQexec(db, kFetch));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      ok = false;
      break;
    }
    int n = PQntuples(r.get());
    for (int i = 0; i < n; ++i) {
      read_row(r.get(), i, &row);
      cache_append_bulk(cache, row);
    }
    if (n == 0) break;
  }
  if (!ok && error->empty()) *error = PQerrorMessage(db);
  command_ok(db, ok ? "COMMIT" : "ROLLBACK", nullptr);
  return ok;
}

bool pg_changes(Source* source, int64_t after, std::size_t limit, std::vector<Change>* out) {
  out->clear();
  std::string after_text = std::to_string(after);
  std::string limit_text = std::to_string(limit);
  const char* values[2] = {after_text.c_str(), limit_text.c_str()};
  Result r(PQexecParams(source->db,
                        "SELECT seq, id FROM pages_changes WHERE seq > $1::bigint "
                        "ORDER BY seq LIMIT $2::bigint",
                        2, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return false;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out->push_back({int_of(r.get(), i, 0), static_cast<uint64_t>(int_of(r.get(), i, 1))});
  }
  return true;
}

bool pg_fetch(Source* source, uint64_t id, StoredResult* out, bool* found) {
  std::string id_value = std::to_string(static_cast<int64_t>(id));
  const char* values[1] = {id_value.c_str()};
  std::string sql = select_columns() + " WHERE id = $1::bigint";
  Result r(PQexecParams(source->db, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return false;
  *found = PQntuples(r.get()) == 1;
  if (*found) read_row(r.get(), 0, out);
  return true;
}

}  // namespace

const SourceOps kPostgresSource = {"postgresql", false,      pg_open, pg_close,
                                   pg_load_all,  pg_changes, pg_fetch};
