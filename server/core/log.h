// The server's one log. Every line any part of the server writes to
// standard error goes through log_line: one whole line per call, tagged
// with its level, written with a single write(2) so that lines from many
// threads never interleave. Lines below the level in force are dropped
// before they are formatted.
//
// An error or warning that comes again and again (every upload while the
// disk is full) is written once and then counted: within kRepeatWindowMs of
// its first line the same line is not written again, and once the window
// is over one line says how many came, "MESSAGE (2,000 more in 10 s)".
//
// The request log, one line per answered request, is a stream of its own
// (standard error, a file, or nowhere), never summed up.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// In order of importance: a level lets through itself and those above it.
enum class LogLevel : int { error, warning, notice, debug };

inline constexpr LogLevel kDefaultLogLevel = LogLevel::notice;
// The environment variable that sets the level when no option does.
inline constexpr const char* kLogLevelVariable = "SARVOLIN_LOG_LEVEL";

// "error", "warning", "notice" or "debug".
const char* log_level_name(LogLevel level);
// One of the four names, exactly; false leaves `level` as it was.
bool parse_log_level(std::string_view text, LogLevel* level);

// The level in force (kDefaultLogLevel until set). Any thread.
void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);

// Writes "sarvolin-server: LEVEL: MESSAGE" and a newline when the level is
// enabled; the message is made one line (a library's text may span several).
void log_line(LogLevel level, std::string_view message);
void log_format(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The line log_line writes, without its newline.
std::string log_text(LogLevel level, std::string_view message);

// Newlines, carriage returns and tabs as single blanks, runs of them
// folded, none at either end: a message that fits one log line.
std::string one_line(std::string_view text);

// Where the lines go: standard error until changed (the tests read them
// from a pipe). Not safe while other threads log.
void set_log_descriptor(int fd);

// --- Repeats ---------------------------------------------------------------
inline constexpr int64_t kRepeatWindowMs = 10000;
// Distinct lines counted at once; a line past them is written, not counted.
inline constexpr std::size_t kMaxRepeatLines = 256;

struct RepeatWindow {
  int64_t opened_ms = 0;  // when the line was last written
  uint64_t more = 0;      // the same line since, not written
};

// The lines written within their window, by their whole text.
struct RepeatBook {
  std::mutex mutex;
  std::unordered_map<std::string, RepeatWindow> windows;
};

// True when `line` (a whole log line) is to be written at `now_ms`, false
// when it is counted instead; a window of it that ended with repeats
// counted leaves its summary in `summary` ("" when none), to be written
// first.
bool repeat_admit(RepeatBook* book, const std::string& line, int64_t now_ms,
                  std::string* summary);
// The summaries of every window over by `now_ms` that counted repeats, in
// no set order; every window over is forgotten.
std::vector<std::string> repeat_due(RepeatBook* book, int64_t now_ms);
// The summary line of `line` repeated `more` times in one window.
std::string repeat_summary(const std::string& line, uint64_t more);

// The log's own clock (monotonic, milliseconds), which its windows use.
int64_t log_clock_ms();
// Writes the summaries of the log's windows over by `now_ms`. Call it now
// and then (the server does, once a second), so that a run of repeats that
// stopped is still told.
void flush_log_repeats(int64_t now_ms);

// --- The request log ---------------------------------------------------------
// "stderr" (the default), "off", or a file's path (created 0640 and
// appended to). False with `error` set when the file cannot be opened.
// Call before serving; not safe while other threads log.
bool open_request_log(const std::string& target, std::string* error);
bool request_log_on();
// Writes `line` and a newline to the request log, in one write(2). Any
// thread.
void write_request_line(std::string_view line);
// After the file was moved away (log rotation): the same path opened again
// and put in the old one's place, so that no writer ever sees a closed
// descriptor. `what` says what was done ("" when the log is no file);
// false with `error` when the file cannot be opened, the old one staying
// in use. One thread at a time.
bool reopen_request_log(std::string* what, std::string* error);
