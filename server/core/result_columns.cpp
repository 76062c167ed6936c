// The column table and what is built from it.

#include "result_columns.h"

#include <array>
#include <bit>

namespace {

// integer, real and text each fill the one member that belongs to their kind and leave the others
// at ColumnValue's defaults, so a table entry's write function can be a single expression.
constexpr ColumnValue integer(int64_t value) {
  ColumnValue v;
  v.integer = value;
  return v;
}

constexpr ColumnValue real(double value) {
  ColumnValue v;
  v.real = value;
  return v;
}

constexpr ColumnValue text(std::string_view value) {
  ColumnValue v;
  v.text = value;
  return v;
}

// The two directions of a row, as the table's functions take them.
using Upload = const NewResult&;
using Verdict = const HoldVerdict&;
using Value = const ColumnValue&;

}  // namespace

// In the order every INSERT and SELECT names them.
constexpr ResultColumn kResultColumnTable[] = {
    {.name = "id", .sqlite_type = "INTEGER", .postgresql_type = "BIGINT",
     .rule = ColumnRule::key, .default_sql = nullptr, .kind = ValueKind::integer,
     .write = [](Upload r, Verdict) { return integer(static_cast<int64_t>(r.id)); },
     .read = [](Value v, StoredResult* out) { out->id = static_cast<uint64_t>(v.integer); }},
    {.name = "cpu", .sqlite_type = "TEXT", .postgresql_type = "BYTEA",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::bytes,
     .write = [](Upload r, Verdict) { return text(r.submission.cpu); },
     .read = [](Value v, StoredResult* out) { out->submission.cpu.assign(v.text); }},
    {.name = "model_key", .sqlite_type = "TEXT", .postgresql_type = "TEXT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::text,
     .write = [](Upload r, Verdict) { return text(r.model_key); },
     .read = [](Value v, StoredResult* out) { out->model_key.assign(v.text); }},
    {.name = "cpu_cores", .sqlite_type = "INTEGER", .postgresql_type = "BIGINT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::integer,
     .write = [](Upload r, Verdict) { return integer(r.submission.cpu_cores); },
     .read = [](Value v, StoredResult* out) { out->submission.cpu_cores = v.integer; }},
    {.name = "cpu_threads", .sqlite_type = "INTEGER", .postgresql_type = "BIGINT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::integer,
     .write = [](Upload r, Verdict) { return integer(r.submission.cpu_threads); },
     .read = [](Value v, StoredResult* out) { out->submission.cpu_threads = v.integer; }},
    {.name = "memory_mb", .sqlite_type = "INTEGER", .postgresql_type = "BIGINT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::integer,
     .write = [](Upload r, Verdict) { return integer(r.submission.memory_mb); },
     .read = [](Value v, StoredResult* out) { out->submission.memory_mb = v.integer; }},
#ifdef SARVOLIN_MADE_UP_COLUMN
    // The column test's build only: a column in the middle of the table,
    // which every reader and writer must follow (tests/server/core).
    {.name = "made_up", .sqlite_type = "TEXT", .postgresql_type = "TEXT",
     .rule = ColumnRule::not_null, .default_sql = "''", .kind = ValueKind::text,
     .write = [](Upload r, Verdict) { return text(r.submission.made_up); },
     .read = [](Value v, StoredResult* out) { out->submission.made_up.assign(v.text); }},
#endif
    {.name = "operating_system", .sqlite_type = "TEXT", .postgresql_type = "BYTEA",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::bytes,
     .write = [](Upload r, Verdict) { return text(r.submission.operating_system); },
     .read = [](Value v, StoredResult* out) { out->submission.operating_system.assign(v.text); }},
    {.name = "compiler", .sqlite_type = "TEXT", .postgresql_type = "BYTEA",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::bytes,
     .write = [](Upload r, Verdict) { return text(r.submission.compiler); },
     .read = [](Value v, StoredResult* out) { out->submission.compiler.assign(v.text); }},
    {.name = "sarvolin_version", .sqlite_type = "TEXT", .postgresql_type = "TEXT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::text,
     .write = [](Upload r, Verdict) { return text(r.submission.sarvolin_version); },
     .read = [](Value v, StoredResult* out) { out->submission.sarvolin_version.assign(v.text); }},
    {.name = "score", .sqlite_type = "REAL", .postgresql_type = "DOUBLE PRECISION",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::real,
     .write = [](Upload r, Verdict) { return real(r.submission.score); },
     .read = [](Value v, StoredResult* out) { out->submission.score = v.real; }},
    {.name = "duration_ms", .sqlite_type = "INTEGER", .postgresql_type = "BIGINT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::integer,
     .write = [](Upload r, Verdict) { return integer(r.submission.duration_ms); },
     .read = [](Value v, StoredResult* out) { out->submission.duration_ms = v.integer; }},
    {.name = "received_ms", .sqlite_type = "INTEGER", .postgresql_type = "BIGINT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::integer,
     .write = [](Upload r, Verdict) { return integer(r.received_ms); },
     .read = [](Value v, StoredResult* out) { out->received_ms = v.integer; }},
    {.name = "held", .sqlite_type = "INTEGER", .postgresql_type = "SMALLINT",
     .rule = ColumnRule::not_null, .default_sql = "0", .kind = ValueKind::integer,
     .write = [](Upload, Verdict v) { return integer(v.held ? 1 : 0); },
     .read = [](Value v, StoredResult* out) { out->held = v.integer != 0; }},
    {.name = "held_reason", .sqlite_type = "TEXT", .postgresql_type = "TEXT",
     .rule = ColumnRule::not_null, .default_sql = "''", .kind = ValueKind::text,
     .write = [](Upload, Verdict v) { return text(v.reason); },
     .read = [](Value v, StoredResult* out) { out->held_reason.assign(v.text); }},
    // NULL once the address purge has forgotten it.
    {.name = "address_hash", .sqlite_type = "TEXT", .postgresql_type = "TEXT",
     .rule = ColumnRule::nullable, .default_sql = nullptr, .kind = ValueKind::text,
     .write = [](Upload r, Verdict) {
       // An upload without an address hash is stored as NULL, not as "". The flag has to be set by
       // hand because text() fills the text alone, and binding looks at the flag before it looks
       // at the kind.
       ColumnValue v = text(r.address_hash);
       v.null = r.address_hash.empty();
       return v;
     },
     .read = nullptr},
    {.name = "body_digest", .sqlite_type = "TEXT", .postgresql_type = "TEXT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::text,
     .write = [](Upload r, Verdict) { return text(r.body_digest); },
     .read = nullptr},
    {.name = "token_hash", .sqlite_type = "TEXT", .postgresql_type = "TEXT",
     .rule = ColumnRule::not_null, .default_sql = nullptr, .kind = ValueKind::text,
     .write = [](Upload r, Verdict) { return text(r.token_hash); },
     .read = nullptr},
};
// Taken from the table itself, so the number of marks in an INSERT follows when a column is added,
// made_up included.
const std::size_t kResultColumnCount = std::size(kResultColumnTable);

namespace {

// Compares two C strings in a constant expression, where strcmp cannot be counted on. The loop
// stops at the first difference or at the common end, so it reads past neither terminator: "cpu"
// against "cpu_cores" stops at '\0' and '_', which differ, and the result is false.
constexpr bool same_name(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// What the compiler can hold the table to: no name comes twice, and the
// key comes first. (Whether a function slot is empty it cannot tell in
// every build: UndefinedBehaviorSanitizer keeps GCC from folding a
// function's address; the column test checks those.)
constexpr bool table_is_sound() {
  // j stays below i, so each pair is compared once and no name is compared with itself.
  for (std::size_t i = 0; i < std::size(kResultColumnTable); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (same_name(kResultColumnTable[i].name, kResultColumnTable[j].name)) return false;
  return kResultColumnTable[0].rule == ColumnRule::key;
}
static_assert(table_is_sound(), "a column is named twice, or the key is not the first");

// The one rule for which columns belong to a set. names_of and both row readers ask it, which
// keeps the column order of a SELECT and the positions the readers count in step. read_back leaves
// out the columns without a read function: address_hash, body_digest and token_hash.
bool in_set(const ResultColumn& c, ColumnSet set) {
  switch (set) {
    case ColumnSet::every:
      return true;
    case ColumnSet::read_back:
      return c.read != nullptr;
  }
  // Reached only by a value outside the cases above, which then selects no column.
  return false;
}

std::string names_of(ColumnSet set) {
  std::string names;
  for (const ResultColumn& c : kResultColumnTable) {
    if (!in_set(c, set)) continue;
    // The comma depends on what has been added so far, not on the table index, so a skipped column
    // leaves no stray comma.
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  return names;
}

// Puts together an integer sent most significant byte first, as PostgreSQL's binary format does:
// the bytes 01 02 give 1 << 8 | 2 = 258. The cast to unsigned char matters, since a byte of 0x80
// or more in a signed char would be sign-extended and overwrite the higher bits with ones. A
// length of 0 gives 0.
uint64_t big_endian(const char* bytes, int length) {
  uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Reads one column of the statement's current row. Text is a view into memory SQLite owns, good
// only until the statement is stepped, reset or finalized, so it must be copied out before that;
// the table's read functions do so with assign.
ColumnValue sqlite_value(sqlite3_stmt* s, int column, const ResultColumn& c) {
  ColumnValue v;
  // Asked of a nullable column only: a whole table's load reads millions
  // of values, and a NULL reads as 0 or "" anyway.
  v.null = c.rule == ColumnRule::nullable && sqlite3_column_type(s, column) == SQLITE_NULL;
  switch (c.kind) {
    case ValueKind::integer:
      v.integer = sqlite3_column_int64(s, column);
      break;
    case ValueKind::real:
      v.real = sqlite3_column_double(s, column);
      break;
    case ValueKind::text:
    case ValueKind::bytes: {
      // The text first, then its length: the order SQLite's conversions need.
      const unsigned char* bytes = sqlite3_column_text(s, column);
      // The length comes from SQLite and not from a search for a terminator, so text with a zero
      // byte inside keeps its full length.
      const int length = sqlite3_column_bytes(s, column);
      // SQLite returns a null pointer for a NULL, and v.text then stays as it was constructed.
      if (bytes != nullptr)
        v.text = std::string_view(reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(length));
      break;
    }
  }
  return v;
}

// The result must have been asked for in binary format, since the numbers are decoded from raw
// bytes. Text is a view into the PGresult and ends with PQclear.
ColumnValue pg_value(const PGresult* r, int row, int column, const ResultColumn& c) {
  ColumnValue v;
  // A NULL has no bytes at all, not even the eight of a float8.
  v.null = PQgetisnull(r, row, column) == 1;
  if (v.null) return v;
  switch (c.kind) {
    case ValueKind::integer:
      v.integer = pg_binary_int(r, row, column);
      break;
    case ValueKind::real:
      v.real = pg_binary_double(r, row, column);
      break;
    // In binary format a BYTEA arrives as its raw bytes, without hex or escapes to undo, so it is
    // read the same way as TEXT.
    case ValueKind::text:
    case ValueKind::bytes:
      v.text = std::string_view(PQgetvalue(r, row, column),
                                static_cast<std::size_t>(PQgetlength(r, row, column)));
      break;
  }
  return v;
}

}  // namespace

// Both lists are built once, at the first call, which C++ makes safe from several threads; the
// references stay good until the program ends. The set's numeric value is the array index, so
// ColumnSet::every must stay 0 and read_back 1, in the order listed here.
const std::string& column_names(ColumnSet set) {
  static const std::array<std::string, 2> names = {names_of(ColumnSet::every),
                                                   names_of(ColumnSet::read_back)};
  return names[static_cast<std::size_t>(set)];
}

// Ends after the table name, so conditions or an order can be appended. Rows it yields must be
// read with the same set, because the readers find columns by position.
std::string select_results(ColumnSet set) {
  return "SELECT " + column_names(set) + " FROM results";
}

// Builds one INSERT for several rows, with a group of marks for each: 17 columns and 2 rows give
// "(?, ...), (?, ...)" with 34 marks in all. rows must be at least 1, since with 0 the text ends
// at VALUES and is no statement.
std::string insert_rows_text(int rows) {
  std::string marks = "(";
  for (std::size_t i = 0; i < kResultColumnCount; ++i) marks += i == 0 ? "?" : ", ?";
  marks += ")";
  std::string sql = "INSERT INTO results (" + column_names(ColumnSet::every) + ") VALUES ";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += marks;
  }
  return sql;
}

// Appends one row's values in table order, the order of the marks in insert_rows_text, and clears
// nothing. For an INSERT of several rows, call it once for each row on the same params.
void add_insert_params(DbParams* params, const NewResult& result, const HoldVerdict& verdict) {
  for (const ResultColumn& c : kResultColumnTable) {
    const ColumnValue v = c.write(result, verdict);
    // The text is copied out of the ColumnValue, which refers to the upload's or the verdict's own
    // strings.
    params->items.push_back({c.kind, v.null, std::string(v.text), v.integer, v.real});
  }
}

bool bind_sqlite_params(sqlite3_stmt* s, const DbParams& params) {
  int index = 0;
  for (const DbParam& p : params.items) {
    // SQLite numbers parameters from 1, so the index goes up before its first use.
    ++index;
    int rc = SQLITE_OK;
    // The null flag is looked at before the kind: a NULL text binds as NULL, while an empty text
    // that is not flagged binds as "".
    if (p.null) {
      rc = sqlite3_bind_null(s, index);
    } else {
      switch (p.kind) {
        case ValueKind::text:
        case ValueKind::bytes:
          // SQLITE_TRANSIENT makes SQLite take its own copy, so params may go away before the
          // statement is stepped. Bytes are bound as text too, matching the TEXT type those
          // columns have in SQLite.
          rc = sqlite3_bind_text64(s, index, p.text.data(), p.text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        case ValueKind::integer:
          rc = sqlite3_bind_int64(s, index, p.integer);
          break;
        case ValueKind::real:
          rc = sqlite3_bind_double(s, index, p.real);
          break;
      }
    }
    // Stops at the first failure with the earlier parameters already bound, so the statement must
    // not be stepped after false.
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

// The statement must stand on a row, and `set` must be the one its SELECT was built with. `column`
// counts the columns of the set, not the table's entries, because the SELECT names only those.
void read_sqlite_result_row(sqlite3_stmt* s, ColumnSet set, StoredResult* out) {
  int column = 0;
  for (const ResultColumn& c : kResultColumnTable) {
    if (!in_set(c, set)) continue;
    // With ColumnSet::every a column without a read function is passed over but still takes up a
    // position: address_hash is at 14, and body_digest after it must be 15. Its field in `out`, if
    // there is one, is left alone.
    if (c.read != nullptr) c.read(sqlite_value(s, column, c), out);
    ++column;
  }
}

// The same walk as read_sqlite_result_row over a binary PGresult, with rows numbered from 0.
// Fields are copied into `out`, so it may outlive the result.
void read_pg_result_row(const PGresult* r, int row, ColumnSet set, StoredResult* out) {
  int column = 0;
  for (const ResultColumn& c : kResultColumnTable) {
    if (!in_set(c, set)) continue;
    if (c.read != nullptr) c.read(pg_value(r, row, column, c), out);
    ++column;
  }
}

// The width is taken from the value itself, so one function serves SMALLINT, INTEGER and BIGINT.
int64_t pg_binary_int(const PGresult* r, int row, int column) {
  const int length = PQgetlength(r, row, column);
  const uint64_t bits = big_endian(PQgetvalue(r, row, column), length);
  // Narrowing to the value's own width brings the sign back: the bytes FF FF give 65535, which as
  // int16_t is -1. Widened directly, it would stay 65535.
  if (length == 2) return static_cast<int16_t>(bits);
  if (length == 4) return static_cast<int32_t>(bits);
  return static_cast<int64_t>(bits);
}

// A float8 travels as the eight bytes of an IEEE 754 double, highest first: 3F F0 and six zero
// bytes give 1.0. Eight bytes are read whatever the length is, so the caller must rule out a NULL
// first, as pg_value does.
double pg_binary_double(const PGresult* r, int row, int column) {
  return std::bit_cast<double>(big_endian(PQgetvalue(r, row, column), 8));
}

// Returns a copy that outlives PQclear. The explicit length keeps zero bytes inside the value; a
// NULL has length 0 and comes back as "", just like an empty value.
std::string pg_binary_bytes(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column),
                     static_cast<std::size_t>(PQgetlength(r, row, column)));
}
