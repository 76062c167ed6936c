/*
 * Converts one row of a query, from SQLite or from PostgreSQL's binary format, into a
 * StoredResult. Both row readers address columns by fixed position, 0 to 13, so they hold only for
 * a query that selects kResultColumns in its order. A column added, dropped or moved has to change
 * in that list and in both readers at once.
 */
#include "result_rows.h"

#include <bit>

const char* const kResultColumns =
    "id, cpu, model_key, cpu_cores, cpu_threads, memory_mb, operating_system, compiler,"
    " sarvolin_version, score, duration_ms, received_ms, held, held_reason";

namespace {

// The text is fetched before the length because sqlite3_column_text may convert the value, and the
// length has to be that of the converted form. The bytes are copied since SQLite's pointer lasts
// only until the next step or conversion. NULL becomes an empty string.
std::string sqlite_bytes(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  const int bytes = sqlite3_column_bytes(s, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(bytes));
}

// Each byte goes through unsigned char, or a byte such as 0xFF would be sign-extended and
// overwrite the higher bits. The bytes 01 02 give 1 * 256 + 2 = 258; a length of 0 gives 0.
uint64_t big_endian(const char* bytes, int length) {
  uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

void read_sqlite_result_row(sqlite3_stmt* s, StoredResult* out) {
  out->id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  out->submission.cpu = sqlite_bytes(s, 1);
  out->model_key = sqlite_bytes(s, 2);
  out->submission.cpu_cores = sqlite3_column_int64(s, 3);
  out->submission.cpu_threads = sqlite3_column_int64(s, 4);
  out->submission.memory_mb = sqlite3_column_int64(s, 5);
  out->submission.operating_system = sqlite_bytes(s, 6);
  out->submission.compiler = sqlite_bytes(s, 7);
  out->submission.sarvolin_version = sqlite_bytes(s, 8);
  out->submission.score = sqlite3_column_double(s, 9);
  out->submission.duration_ms = sqlite3_column_int64(s, 10);
  out->received_ms = sqlite3_column_int64(s, 11);
  out->held = sqlite3_column_int64(s, 12) != 0;
  out->held_reason = sqlite_bytes(s, 13);
}

// The width comes from the value's own length, and the narrowing cast restores the sign: an int2
// of FF FF is read as 65535 and becomes -1. A NULL has length 0 and reads as 0.
int64_t pg_binary_int(const PGresult* r, int row, int column) {
  const int length = PQgetlength(r, row, column);
  const uint64_t bits = big_endian(PQgetvalue(r, row, column), length);
  if (length == 2) return static_cast<int16_t>(bits);
  if (length == 4) return static_cast<int32_t>(bits);
  return static_cast<int64_t>(bits);
}

// Reads eight bytes without asking for the length, so the column must be a non-null float8.
double pg_binary_double(const PGresult* r, int row, int column) {
  return std::bit_cast<double>(big_endian(PQgetvalue(r, row, column), 8));
}

std::string pg_binary_bytes(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column),
                     static_cast<std::size_t>(PQgetlength(r, row, column)));
}

void read_pg_result_row(const PGresult* r, int row, StoredResult* out) {
  out->id = static_cast<uint64_t>(pg_binary_int(r, row, 0));
  out->submission.cpu = pg_binary_bytes(r, row, 1);
  out->model_key = pg_binary_bytes(r, row, 2);
  out->submission.cpu_cores = pg_binary_int(r, row, 3);
  out->submission.cpu_threads = pg_binary_int(r, row, 4);
  out->submission.memory_mb = pg_binary_int(r, row, 5);
  out->submission.operating_system = pg_binary_bytes(r, row, 6);
  out->submission.compiler = pg_binary_bytes(r, row, 7);
  out->submission.sarvolin_version = pg_binary_bytes(r, row, 8);
  out->submission.score = pg_binary_double(r, row, 9);
  out->submission.duration_ms = pg_binary_int(r, row, 10);
  out->received_ms = pg_binary_int(r, row, 11);
  out->held = pg_binary_int(r, row, 12) != 0;
  out->held_reason = pg_binary_bytes(r, row, 13);
}
