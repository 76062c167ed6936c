// The one log: catches a level that lets through lines below it, a line
// split in two by a library's newlines, a level name read loosely, a flood
// of one error written line by line or never told, and a request log that
// loses lines or goes on writing to a file rotated away.

#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// Within a window the same line is counted, and the window's end tells
// how many came; other lines, and the same one after its window, are
// written. A window that counted nothing ends without a word.
TEST(Log, RepeatsWithinAWindowAreCountedAndToldOnce) {
  RepeatBook book;
  std::string summary;
  const std::string a = "sarvolin-server: error: storing a result failed: disk full";
  const std::string b = "sarvolin-server: error: listing results failed: disk full";
  EXPECT_TRUE(repeat_admit(&book, a, 0, &summary));
  for (int i = 1; i <= 2000; ++i) EXPECT_FALSE(repeat_admit(&book, a, i, &summary));
  EXPECT_TRUE(repeat_admit(&book, b, 5, &summary));
  EXPECT_TRUE(repeat_due(&book, kRepeatWindowMs - 1).empty());
  // The next of `a` after its window is written, after the summary of it.
  EXPECT_TRUE(repeat_admit(&book, a, kRepeatWindowMs, &summary));
  EXPECT_EQ(summary, a + " (2,000 more in 10 s)");
  EXPECT_FALSE(repeat_admit(&book, a, kRepeatWindowMs + 1, &summary));
  const std::vector<std::string> due = repeat_due(&book, 3 * kRepeatWindowMs);
  EXPECT_EQ(due, std::vector<std::string>{a + " (1 more in 10 s)"});  // b counted none
  EXPECT_TRUE(book.windows.empty());
  EXPECT_TRUE(repeat_admit(&book, a, 3 * kRepeatWindowMs, &summary));
  EXPECT_EQ(summary, "");
}

// More distinct lines than the book holds are all written: none is
// counted where no summary could follow.
TEST(Log, LinesPastTheBooksRoomAreWrittenNotCounted) {
  RepeatBook book;
  std::string summary;
  for (std::size_t i = 0; i < kMaxRepeatLines; ++i)
    ASSERT_TRUE(repeat_admit(&book, "line " + std::to_string(i), 0, &summary));
  for (int round = 0; round < 3; ++round)
    EXPECT_TRUE(repeat_admit(&book, "one line too many", 1, &summary));
}

TEST(Log, AFloodOfOneErrorIsOneLineAndItsCount) {
  set_log_level(kDefaultLogLevel);
  const std::string text = logged([] {
    for (int i = 0; i < 500; ++i) log_line(LogLevel::error, "storing a result failed: full");
    log_line(LogLevel::notice, "a notice");
    log_line(LogLevel::notice, "a notice");
    flush_log_repeats(log_clock_ms() + kRepeatWindowMs);
  });
  EXPECT_EQ(text,
            "sarvolin-server: error: storing a result failed: full\n"
            "sarvolin-server: notice: a notice\n"
            "sarvolin-server: notice: a notice\n"
            "sarvolin-server: error: storing a result failed: full (499 more in 10 s)\n");
}

std::string whole_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Log rotation moves the file away, then asks for a reopen: every line
// lands in one file or the other, the new one made at the same path.
TEST(Log, TheRequestLogReopensItsFileAfterARotation) {
  char folder[] = "/tmp/sv_request_log_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/requests.log";
  std::string error;
  ASSERT_TRUE(open_request_log(path, &error)) << error;
  EXPECT_TRUE(request_log_on());
  write_request_line("one");
  std::filesystem::rename(path, path + ".1");
  write_request_line("two");
  std::string what;
  ASSERT_TRUE(reopen_request_log(&what, &error)) << error;
  EXPECT_EQ(what, "reopened the request log " + path);
  write_request_line("three");
  EXPECT_EQ(whole_file(path + ".1"), "one\ntwo\n");
  EXPECT_EQ(whole_file(path), "three\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  // A folder that is gone keeps the old file in use, and says why.
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(reopen_request_log(&what, &error));
  EXPECT_NE(error.find("cannot reopen the request log " + path), std::string::npos) << error;
  ASSERT_TRUE(open_request_log("off", &error));
  EXPECT_FALSE(request_log_on());
  ASSERT_TRUE(open_request_log("stderr", &error));
  EXPECT_TRUE(request_log_on());
  EXPECT_FALSE(open_request_log("/no/such/folder/requests.log", &error));
}

}  // namespace
