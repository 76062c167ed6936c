// The server's one log. Every line any part of the server writes to
// standard error goes through log_line: one whole line per call, tagged
// with its level, written with a single write(2) so that lines from many
// threads never interleave. Lines below the level in force are dropped
// before they are formatted.
#pragma once

#include <string>
#include <string_view>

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
