// Levels, the line's form and its one write, the repeats' windows, and the
// request log's descriptor.
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by the level's numeric value, so the order must follow LogLevel's.
constexpr std::array<const char*, 4> kLevelNames = {"error", "warning", "notice", "debug"};
// A formatted message longer than this is cut: a log line is for a person.
constexpr std::size_t kMaxFormatted = 4096;

constexpr int kRequestLogMode = 0640;

std::atomic<int> level_in_force{static_cast<int>(kDefaultLogLevel)};
int log_fd = STDERR_FILENO;
RepeatBook repeats;

// The request log: standard error, a file this program opened (`path`),
// or nothing (-1). Set before serving; a reopen puts another file behind
// the same descriptor number, so writers read it without a lock.
std::atomic<int> request_fd{STDERR_FILENO};
std::string request_path;

// A short write (a pipe nearly full) goes on from where it stopped; a
// failed one is dropped, since there is nowhere left to say so.
void write_whole(int fd, std::string_view line) {
  // Counts the bytes already out: if 60 of 100 are taken, the next call starts at byte 60. An
  // interrupted call is simply tried again.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = write(fd, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// 2000 as "2,000".
std::string with_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so that an inserted comma never shifts a position still to come: 1234567
  // becomes 1234,567, then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// A window is over at exactly kRepeatWindowMs, not one millisecond later.
bool window_over(const RepeatWindow& w, int64_t now_ms) {
  return now_ms - w.opened_ms >= kRepeatWindowMs;
}

int open_append(const std::string& path) {
  // O_APPEND puts each write at the file's current end, and O_CREAT lets a reopen make the file
  // anew after it was renamed away.
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kRequestLogMode);
}

}  // namespace

const char* log_level_name(LogLevel level) {
  return kLevelNames[static_cast<std::size_t>(level)];
}

// Takes exact names only; `level` is left alone when none matches.
bool parse_log_level(std::string_view text, LogLevel* level) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (text != kLevelNames[i]) continue;
    *level = static_cast<LogLevel>(i);
    return true;
  }
  return false;
}

void set_log_level(LogLevel level) { level_in_force = static_cast<int>(level); }

// Lower values are graver, so a level in force admits itself and those before it: warning lets
// errors through but not notices.
bool log_enabled(LogLevel level) { return static_cast<int>(level) <= level_in_force.load(); }

std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    // Skips blanks at the start and after a blank already kept, so " a\n\tb " gives "a b" and a
    // message cannot spread over several log lines.
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string log_text(LogLevel level, std::string_view message) {
  return std::string("sarvolin-server: ") + log_level_name(level) + ": " + one_line(message);
}

// Errors and warnings are the lines a failing request writes, so they are
// the ones a flood repeats.
void log_line(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  std::string line = log_text(level, message);
  if (level == LogLevel::error || level == LogLevel::warning) {
    std::string summary;
    // The finished line is the key, so the same message at another level is counted apart.
    if (!repeat_admit(&repeats, line, log_clock_ms(), &summary)) return;
    // Goes out first, since it tells of the window that closed before this line.
    if (!summary.empty()) write_whole(log_fd, summary + '\n');
  }
  line += '\n';
  write_whole(log_fd, line);
}

void log_format(LogLevel level, const char* format, ...) {
  // Asked before formatting, so that a level not in force costs no vsnprintf.
  if (!log_enabled(level)) return;
  char message[kMaxFormatted];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  log_line(level, message);
}

void set_log_descriptor(int fd) { log_fd = fd; }

std::string repeat_summary(const std::string& line, uint64_t more) {
  return line + " (" + with_thousands(more) + " more in " +
         std::to_string(kRepeatWindowMs / 1000) + " s)";
}

// The first sighting of a line opens a window and is written; repeats within it are only counted.
// The first one after it is written again, with `summary` telling how many were held: five
// sightings in one window give "4 more".
bool repeat_admit(RepeatBook* book, const std::string& line, int64_t now_ms,
                  std::string* summary) {
  summary->clear();
  std::lock_guard<std::mutex> lock(book->mutex);
  auto at = book->windows.find(line);
  if (at == book->windows.end()) {
    // Only a full book is swept, and windows with repeats still to report stay for repeat_due.
    if (book->windows.size() >= kMaxRepeatLines)
      std::erase_if(book->windows, [&](const auto& entry) {
        return entry.second.more == 0 && window_over(entry.second, now_ms);
      });
    // A line that finds no room is written, never counted unseen.
    if (book->windows.size() < kMaxRepeatLines) book->windows.emplace(line, RepeatWindow{now_ms, 0});
    return true;
  }
  RepeatWindow& w = at->second;
  if (!window_over(w, now_ms)) {
    ++w.more;
    return false;
  }
  if (w.more > 0) *summary = repeat_summary(line, w.more);
  // The admitted line opens the new window itself, so it is not among that window's repeats.
  w = {now_ms, 0};
  return true;
}

// Drops each window that is over, reporting it only if it held repeats. Counting and reporting
// share the book's mutex, so a count is told either here or by repeat_admit, not twice.
std::vector<std::string> repeat_due(RepeatBook* book, int64_t now_ms) {
  std::vector<std::string> due;
  std::lock_guard<std::mutex> lock(book->mutex);
  for (auto at = book->windows.begin(); at != book->windows.end();) {
    if (!window_over(at->second, now_ms)) {
      ++at;
      continue;
    }
    if (at->second.more > 0) due.push_back(repeat_summary(at->first, at->second.more));
    at = book->windows.erase(at);
  }
  return due;
}

int64_t log_clock_ms() {
  // The monotonic clock, so that setting the system's time neither stretches nor cuts a window;
  // its values serve for differences, not dates.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void flush_log_repeats(int64_t now_ms) {
  // The summaries are gathered under the lock but written after its release, so a slow descriptor
  // does not hold up other threads' logging.
  for (const std::string& line : repeat_due(&repeats, now_ms)) write_whole(log_fd, line + '\n');
}

bool open_request_log(const std::string& target, std::string* error) {
  const bool file = target != "stderr" && target != "off";
  int fd = target == "stderr" ? STDERR_FILENO : -1;
  if (file) {
    // Opened before the old log is given up, so a failure leaves the current target in force.
    fd = open_append(target);
    if (fd < 0) {
      *error = "cannot open the request log " + target + ": " + std::strerror(errno);
      return false;
    }
  }
  // A path is kept only for a file opened here, so standard error is never closed.
  if (!request_path.empty()) close(request_fd.load());
  request_path = file ? target : std::string();
  request_fd = fd;
  return true;
}

bool request_log_on() { return request_fd.load() >= 0; }

void write_request_line(std::string_view line) {
  const int fd = request_fd.load();
  if (fd < 0) return;
  std::string whole(line);
  // The newline joins the line before writing, so that both normally go out in one call and lines
  // from other threads do not fall between.
  whole += '\n';
  write_whole(fd, whole);
}

bool reopen_request_log(std::string* what, std::string* error) {
  what->clear();
  // With standard error or no log there is nothing to reopen: true, with `what` left empty.
  if (request_path.empty()) return true;
  const int fresh = open_append(request_path);
  if (fresh < 0) {
    *error = "cannot reopen the request log " + request_path + ": " + std::strerror(errno);
    return false;
  }
  // dup3 swaps the file behind the number in one step, so a concurrent writer reaches the old file
  // or the new one, never a closed descriptor. The close-on-exec flag is given again because a
  // duplicate does not inherit it.
  const bool swapped = dup3(fresh, request_fd.load(), O_CLOEXEC) >= 0;
  // Saved because close may change errno before the message is made.
  const int saved = errno;
  close(fresh);
  if (!swapped) {
    *error = "cannot reopen the request log " + request_path + ": " + std::strerror(saved);
    return false;
  }
  *what = "reopened the request log " + request_path;
  return true;
}
