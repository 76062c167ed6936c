// The operator's command: the same program run with an action first,
//   sarvolin-server remove ID | hold ID [--reason TEXT] | release ID
//                   | uploads-from ADDRESS | uploads-from --digest HEX
//                   | backup FILE
//                   [--database TARGET] [--secret-file FILE]
// beside the running servers, on the database they use (store_operator.h).
// It is the server's own program so that it reads the database target,
// finds the default key file and hashes an address exactly as the server
// does, and comes wherever the server is installed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Action { remove, hold, release, uploads_from, backup };

struct OperatorCommand {
  Action action = Action::remove;
  uint64_t id = 0;          // remove, hold, release
  std::string id_form;      // as given
  std::string reason;       // hold: "" for the default
  std::string address;      // uploads-from: canonical, or
  std::string digest;       // uploads-from --digest: lower-case hex
  std::string file;         // backup: the copy's path
  std::string database = "results.db";
  std::string secret_file;  // filled with the server's default when not given
};

struct CommandOutcome {
  bool ok = false;
  std::string error;  // one line, when !ok
  OperatorCommand command;
};

// Exit statuses of the command.
inline constexpr int kCommandDone = 0;
inline constexpr int kCommandFailed = 1;
inline constexpr int kNoSuchResult = 2;

// Whether `word` (the first argument) names an action.
bool is_command(std::string_view word);

// `args` from the action on. Pure.
CommandOutcome parse_command(const std::vector<std::string_view>& args);

// The commands' part of the help text.
const char* command_usage_text();

// Does it, printing what was done on standard output (one line per change,
// a table for uploads-from) and why not on standard error; the exit status.
int run_command(const OperatorCommand& command);
