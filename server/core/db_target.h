// What a database target names, read in one place: an SQLite file path, or
// a PostgreSQL database as a postgresql:// (or postgres://) URI or as
// libpq's keyword=value string ("host=db dbname=results user=sarvolin").
// Anything else that looks like a connection string (another scheme's
// "name://" URI, a keyword=value string libpq does not take) is refused,
// never opened as a file of that name. A target may hold a password, which
// no line the server prints may show: `shown` is the target without it,
// and hide_password takes it out of any text (libpq's messages can quote
// parts of the target).
#pragma once

#include <string>
#include <string_view>

enum class TargetKind { sqlite, postgresql };

struct DatabaseTarget {
  TargetKind kind = TargetKind::sqlite;
  std::string shown;     // the target without its password, for messages
  std::string password;  // as libpq reads it, "" when there is none
};

// Reads `text`; false with a one-line `error` (that never holds the
// password) when it is neither a file path nor a PostgreSQL target that
// libpq can read.
bool read_database_target(std::string_view text, DatabaseTarget* out, std::string* error);

// The kind of a target read_database_target accepted.
TargetKind target_kind(std::string_view text);

// `text` with every copy of the target's password (as libpq reads it, and
// as written in the target) replaced by "***".
std::string hide_password(std::string_view text, std::string_view target);
