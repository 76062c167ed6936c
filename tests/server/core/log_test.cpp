// The one log: catches a level that lets through lines below it, a line
// split in two by a library's newlines, and a level name read loosely.

#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// What the log wrote while `body` ran, read back from a pipe.
template <typename Body>
std::string logged(Body body) {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK) != 0) return "pipe failed";
  set_log_descriptor(ends[1]);
  body();
  set_log_descriptor(STDERR_FILENO);
  close(ends[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  close(ends[0]);
  return text;
}

TEST(Log, ALevelLetsThroughItselfAndWhatIsMoreImportant) {
  set_log_level(LogLevel::warning);
  const std::string text = logged([] {
    log_line(LogLevel::error, "one");
    log_line(LogLevel::warning, "two");
    log_line(LogLevel::notice, "three");
    log_format(LogLevel::debug, "%s", "four");
  });
  set_log_level(kDefaultLogLevel);
  EXPECT_EQ(text, "sarvolin-server: error: one\nsarvolin-server: warning: two\n");
}

TEST(Log, EveryMessageIsOneLine) {
  const std::string text = logged([] {
    log_format(LogLevel::error, "cannot connect: %s", "FATAL:  no such role\n\tDETAIL: x\n");
  });
  EXPECT_EQ(text, "sarvolin-server: error: cannot connect: FATAL: no such role DETAIL: x\n");
}

TEST(Log, LevelsAreReadByTheirExactNames) {
  LogLevel level = LogLevel::error;
  for (const char* name : {"error", "warning", "notice", "debug"}) {
    ASSERT_TRUE(parse_log_level(name, &level)) << name;
    EXPECT_STREQ(log_level_name(level), name);
  }
  for (const char* name : {"", "info", "ERROR", "debug ", "3"}) {
    level = LogLevel::notice;
    EXPECT_FALSE(parse_log_level(name, &level)) << name;
    EXPECT_EQ(level, LogLevel::notice) << name;
  }
}

}  // namespace
