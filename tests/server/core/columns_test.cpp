// The column table against the schema the migrations build, on SQLite and
// PostgreSQL: catches a column that a schema step adds but the table
// lacks, or the other way round, a type, nullability, key or default that
// the two tell differently, and a column without its writer or reader.

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cctype>
#include <map>
#include <string>

#include "result_columns.h"
#include "store.h"
#include "test_db.h"

namespace {

// One column as the database reports it.
struct Reported {
  std::string type;
  bool not_null = false;
  bool key = false;
  std::string default_sql;  // "" when none
};
using ReportedColumns = std::map<std::string, Reported>;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string column_text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// PRAGMA table_info: the declared type and default as written. An INTEGER
// PRIMARY KEY is the row id, which is never NULL though its notnull says 0.
bool sqlite_columns(const std::string& target, ReportedColumns* out) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "PRAGMA table_info(results)", -1, &s, nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(s) == SQLITE_ROW) {
    Reported& c = (*out)[column_text(s, 1)];
    c.type = column_text(s, 2);
    c.key = sqlite3_column_int(s, 5) != 0;
    c.not_null = sqlite3_column_int(s, 3) != 0 || c.key;
    c.default_sql = column_text(s, 4);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return ok;
}

// information_schema.columns, the primary key from pg_index. A default
// comes back with its cast ("''::text"), which the schema did not write.
bool pg_columns(const std::string& target, ReportedColumns* out) {
  PGconn* conn = PQconnectdb(target.c_str());
  PGresult* r = PQexec(conn,
                       "SELECT column_name, data_type, is_nullable = 'NO',"
                       " coalesce(column_default, ''), column_name IN (SELECT a.attname"
                       "  FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid"
                       "  AND a.attnum = ANY (i.indkey)"
                       "  WHERE i.indrelid = 'results'::regclass AND i.indisprimary)"
                       " FROM information_schema.columns WHERE table_name = 'results'");
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  for (int row = 0; ok && row < PQntuples(r); ++row) {
    Reported& c = (*out)[PQgetvalue(r, row, 0)];
    c.type = PQgetvalue(r, row, 1);
    c.not_null = PQgetvalue(r, row, 2)[0] == 't';
    c.default_sql = PQgetvalue(r, row, 3);
    c.default_sql = c.default_sql.substr(0, c.default_sql.find("::"));
    c.key = PQgetvalue(r, row, 4)[0] == 't';
  }
  PQclear(r);
  PQfinish(conn);
  return ok;
}

class ColumnsTest : public ::testing::TestWithParam<Backend> {};

TEST_P(ColumnsTest, TheTableDescribesTheMigratedSchema) {
  std::string why_not;
  const std::string target = fresh_database(GetParam(), &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  std::string error;
  OpenStore store = open_store(target, &error);  // every schema step, in order
  ASSERT_NE(store.store, nullptr) << error;
  store.ops->close(store.store);
  const bool sqlite = GetParam() == Backend::sqlite;
  ReportedColumns reported;
  ASSERT_TRUE(sqlite ? sqlite_columns(target, &reported) : pg_columns(target, &reported));
  EXPECT_EQ(reported.size(), kResultColumnCount) << "the schema has columns the table lacks";
  for (std::size_t i = 0; i < kResultColumnCount; ++i) {
    const ResultColumn& want = kResultColumnTable[i];
    SCOPED_TRACE(want.name);
    const auto found = reported.find(want.name);
    ASSERT_NE(found, reported.end()) << "no such column in the schema";
    const Reported& got = found->second;
    EXPECT_EQ(lower(got.type), lower(sqlite ? want.sqlite_type : want.postgresql_type));
    EXPECT_EQ(got.key, want.rule == ColumnRule::key);
    EXPECT_EQ(got.not_null, want.rule != ColumnRule::nullable);
    EXPECT_EQ(got.default_sql, want.default_sql != nullptr ? want.default_sql : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ColumnsTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return std::string(backend_name(param.param));
                         });

}  // namespace
