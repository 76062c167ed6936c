// Databases for the server's tests: a fresh SQLite file in a temporary
// folder, or a database in a real PostgreSQL server that the tests start
// themselves (initdb and pg_ctl in a temporary folder, as an unprivileged
// user, on a loopback port). The PostgreSQL one is shared by a test binary
// and stopped at exit; each call gives a new, empty database in it.
#pragma once

#include <cstdint>
#include <string>

enum class Backend { sqlite, postgresql };

// A database target string for open_store, or "" with `why_not` set (for
// GTEST_SKIP) when PostgreSQL's server programs are not installed.
std::string fresh_database(Backend backend, std::string* why_not);

// A loopback TCP port free a moment ago (0 if none could be found), for a
// server started next that must be told its port.
int free_loopback_port();

// "sqlite" / "postgresql", for parameterised test names.
const char* backend_name(Backend backend);

// Runs `sql` (no parameters; several statements allowed) directly on the
// database `target` names, outside any store: for tests that set up an old
// schema or a fault. False with `error` set when it failed.
bool execute_sql(const std::string& target, const std::string& sql, std::string* error);

// The one number `sql` answers (a count, a sum), read on a connection of
// the caller's own to the database `target` names, outside any store; -1
// when the query failed or the database could not be reached.
int64_t database_number(const std::string& target, const std::string& sql);
