// One stored result as a row: the columns every reader selects, in the
// order the row readers below expect them. The store and the pages' own read
// connections both read results through these, so the two cannot disagree
// on a column.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "submission.h"

extern const char* const kResultColumns;

void read_sqlite_result_row(sqlite3_stmt* statement, StoredResult* out);

// PostgreSQL results in binary format: big-endian int2/int4/int8, float8,
// and BYTEA or TEXT as their raw bytes.
int64_t pg_binary_int(const PGresult* result, int row, int column);
double pg_binary_double(const PGresult* result, int row, int column);
std::string pg_binary_bytes(const PGresult* result, int row, int column);
void read_pg_result_row(const PGresult* result, int row, StoredResult* out);
