// The results table's columns, each declared once in one table
// (result_columns.cpp), the way PostgreSQL's catalog headers declare a
// catalog: its name, its type in each database, how an upload fills it and
// how a stored result is read from it. Everything that writes or reads a
// whole row is built from the table: the INSERT and its placeholders, the
// binding of an upload, the column lists the store selects, both backends'
// row readers, and the seed tool's rows (SQLite inserts and PostgreSQL
// COPY).
//
// Adding a column is one row here (with the record field it fills) plus a
// numbered schema step that adds it to older databases (kSchemaSteps in
// store_core.cpp); the schema test holds the two against each other on
// both databases, and the made-up column's test shows the rest follows.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hold_back.h"
#include "store.h"

// How a value travels. Text and bytes differ only on PostgreSQL (TEXT
// against BYTEA columns); SQLite stores both as text, byte for byte.
enum class ValueKind { text, bytes, integer, real };

// One bound value of a statement.
struct DbParam {
  ValueKind kind = ValueKind::integer;
  bool null = false;
  std::string text;
  int64_t integer = 0;
  double real = 0;
};

struct DbParams {
  std::vector<DbParam> items;
  void text(const std::string& value) { items.push_back({ValueKind::text, false, value, 0, 0}); }
  void bytes(const std::string& value) { items.push_back({ValueKind::bytes, false, value, 0, 0}); }
  void integer(int64_t value) { items.push_back({ValueKind::integer, false, {}, value, 0}); }
  void real(double value) { items.push_back({ValueKind::real, false, {}, 0, value}); }
};

// One column's value on its way in or out of a row; the field of the
// column's kind is the one that counts. `text` points into the row it came
// from and lives as long as that.
struct ColumnValue {
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
  bool null = false;
};

// What the database holds the column to, as the schema test compares it.
enum class ColumnRule { key, not_null, nullable };

struct ResultColumn {
  const char* name;
  // Each database's type, as PRAGMA table_info and information_schema
  // report it (case aside), and the default, as written in the schema.
  const char* sqlite_type;
  const char* postgresql_type;
  ColumnRule rule;
  const char* default_sql;  // nullptr: none
  ValueKind kind;
  // The column's value for an upload and the hold-back rule's verdict on
  // it. A null value stores NULL (rule nullable only).
  ColumnValue (*write)(const NewResult& result, const HoldVerdict& verdict);
  // Sets the stored result's field from the column; nullptr for a column
  // only the store reads (the hashes never leave it).
  void (*read)(const ColumnValue& value, StoredResult* out);
};

extern const ResultColumn kResultColumnTable[];
extern const std::size_t kResultColumnCount;

// Which columns a statement names, always in the table's order.
enum class ColumnSet {
  every,      // the INSERT's
  read_back,  // those a StoredResult holds: every read of whole rows
};

// "id, cpu, ...": the set's names, for a SELECT or a COPY.
const std::string& column_names(ColumnSet set);
// "SELECT (the set's names) FROM results", for a WHERE to follow.
std::string select_results(ColumnSet set);
// INSERT INTO results (every column) VALUES and `rows` groups of `?` marks.
std::string insert_rows_text(int rows);
// Appends one upload's row, every column in order, to `params`.
void add_insert_params(DbParams* params, const NewResult& result, const HoldVerdict& verdict);

// Binds `params` to the statement's parameters 1..n; false when SQLite
// refused one (the statement's database then says why).
bool bind_sqlite_params(sqlite3_stmt* statement, const DbParams& params);

// A row whose columns are `set`'s, in order from column 0.
void read_sqlite_result_row(sqlite3_stmt* statement, ColumnSet set, StoredResult* out);
// PostgreSQL results in binary format: big-endian int2/int4/int8, float8,
// and BYTEA or TEXT as their raw bytes.
void read_pg_result_row(const PGresult* result, int row, ColumnSet set, StoredResult* out);
int64_t pg_binary_int(const PGresult* result, int row, int column);
double pg_binary_double(const PGresult* result, int row, int column);
std::string pg_binary_bytes(const PGresult* result, int row, int column);
