// Database targets: catches a password shown in a message, a connection
// string taken for a file name, and a file path taken for a connection
// string.

#include "db_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads a table of target texts with read_database_target and checks the kind, the shown form and
// the password of those accepted, or the message for those refused; a second table puts messages
// through hide_password. The outcome decides which fields of a row count: a refused row's kind is
// not compared. The search for leaks in errors knows only the two literals hunter2 and hun%zzter2,
// so a refused row with another password would go unchecked.
struct TargetCase {
  const char* text;
  bool accepted;
  TargetKind kind;
  const char* shown;     // accepted: the target as messages show it
  const char* password;  // accepted: as libpq reads it
  const char* in_error;  // refused: part of the one line
};

constexpr TargetKind kFile = TargetKind::sqlite;
constexpr TargetKind kPg = TargetKind::postgresql;

// A slash ahead of the '=' decides between two near twins: ./results=1.db is a file, while
// results=1.db is read as a connection string and fails on its option name. Passwords are expected
// decoded, so p%40ss gives p@ss. Taking out the only parameter of a URI takes its '?' along.
const TargetCase kCases[] = {
    // text                                             ok     kind   shown / password / in the error
    {"results.db",                                      true,  kFile, "results.db", "", ""},
    {"/var/lib/sarvolin-server/results.db",             true,  kFile, "/var/lib/sarvolin-server/results.db", "", ""},
    {"./results=1.db",                                  true,  kFile, "./results=1.db", "", ""},
    {"my results.db",                                   true,  kFile, "my results.db", "", ""},
    {"file:results.db",                                 true,  kFile, "file:results.db", "", ""},
    {"postgresql://sv@db/results",                      true,  kPg,   "postgresql://sv@db/results", "", ""},
    {"postgresql://sv:hunter2@db/results",              true,  kPg,   "postgresql://sv@db/results", "hunter2", ""},
    {"postgres://sv:p%40ss@db:5432/r?sslmode=require",  true,  kPg,   "postgres://sv@db:5432/r?sslmode=require", "p@ss", ""},
    {"postgresql://db/r?password=hunter2",              true,  kPg,   "postgresql://db/r", "hunter2", ""},
    {"postgresql://db/r?password=hunter2&sslmode=disable", true, kPg, "postgresql://db/r?sslmode=disable", "hunter2", ""},
    {"postgresql://db/r?sslmode=disable&password=hunter2", true, kPg, "postgresql://db/r?sslmode=disable", "hunter2", ""},
    {"host=db dbname=r user=sv password=hunter2",       true,  kPg,   "host=db dbname=r user=sv", "hunter2", ""},
    {"host=db password = 'a b\\'c' dbname=r",           true,  kPg,   "host=db dbname=r", "a b'c", ""},
    {"  dbname=results",                                true,  kPg,   "dbname=results", "", ""},
    {"results=1.db",                                    false, kFile, "", "", "invalid connection option \"results\""},
    {"dbname=r password=hunter2 bogus=1",               false, kPg,   "", "", "invalid connection option \"bogus\""},
    {"postgresql://sv:hun%zzter2@db/r",                 false, kPg,   "", "", "cannot be read"},
    {"mysql://sv:hunter2@db/results",                   false, kFile, "", "", "neither a file path nor a postgresql:// URI"},
    {"sqlite:///var/lib/results.db",                    false, kFile, "", "", "neither a file path nor a postgresql:// URI"},
    {"",                                                false, kFile, "", "", "no database given"},
};

TEST(DatabaseTarget, EachFormIsReadAsWhatItNamesAndShownWithoutItsPassword) {
  for (const TargetCase& c : kCases) {
    SCOPED_TRACE(c.text);
    DatabaseTarget target;
    std::string error;
    const bool ok = read_database_target(c.text, &target, &error);
    // An ASSERT, because the checks below rely on the row's fields for that outcome.
    ASSERT_EQ(ok, c.accepted) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.find("hun%zzter2"), std::string::npos) << error;
    if (!ok) {
      EXPECT_NE(error.find(c.in_error), std::string::npos) << error;
      // libpq ends its own error texts with a newline, which must not get through to a message of
      // one line.
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(target.kind, c.kind);
    // target_kind judges from the text alone and has to agree with the full reading.
    EXPECT_EQ(target_kind(c.text), c.kind);
    EXPECT_EQ(target.shown, c.shown);
    EXPECT_EQ(target.password, c.password);
  }
}

// libpq's own messages may quote the target; every spelling of the
// password is taken out of them, as written and as decoded.
TEST(DatabaseTarget, APasswordIsTakenOutOfAnyMessage) {
  // Each occurrence goes, in both spellings: p%40ss as written and p@ss as decoded. The key
  // password= stays and only its value is replaced. A target without a password leaves the message
  // as it was.
  const struct {
    const char* target;
    const char* message;
    const char* hidden;
  } cases[] = {
      {"postgresql://sv:p%40ss@db/r", "invalid token \"p%40ss\" or p@ss", "invalid token \"***\" or ***"},
      {"host=db password=hunter2", "no: password=hunter2 hunter2", "no: password=*** ***"},
      {"postgresql://db/r?password=s3", "s3 s3", "*** ***"},
      {"results.db", "cannot open results.db", "cannot open results.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_password(c.message, c.target), c.hidden) << c.target;
}

}  // namespace
