// Levels, the line's form and its one write.
#include "log.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr std::array<const char*, 4> kLevelNames = {"error", "warning", "notice", "debug"};
// A formatted message longer than this is cut: a log line is for a person.
constexpr std::size_t kMaxFormatted = 4096;

std::atomic<int> level_in_force{static_cast<int>(kDefaultLogLevel)};
int log_fd = STDERR_FILENO;

// A short write (a pipe nearly full) goes on from where it stopped; a
// failed one is dropped, since there is nowhere left to say so.
void write_whole(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = write(log_fd, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

const char* log_level_name(LogLevel level) {
  return kLevelNames[static_cast<std::size_t>(level)];
}

bool parse_log_level(std::string_view text, LogLevel* level) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (text != kLevelNames[i]) continue;
    *level = static_cast<LogLevel>(i);
    return true;
  }
  return false;
}

void set_log_level(LogLevel level) { level_in_force = static_cast<int>(level); }

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= level_in_force.load(); }

std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string log_text(LogLevel level, std::string_view message) {
  return std::string("sarvolin-server: ") + log_level_name(level) + ": " + one_line(message);
}

void log_line(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  write_whole(log_text(level, message) + '\n');
}

void log_format(LogLevel level, const char* format, ...) {
  if (!log_enabled(level)) return;
  char message[kMaxFormatted];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  log_line(level, message);
}

void set_log_descriptor(int fd) { log_fd = fd; }
