// Reading the operator's command line and running it.

#include "command.h"

#include <cinttypes>
#include <cstdio>

#include "client_address.h"
#include "db_target.h"
#include "digest.h"
#include "id_text.h"
#include "log.h"
#include "options.h"
#include "request_note.h"
#include "secret.h"
#include "store_operator.h"
#include "text.h"
#include "utf8.h"

namespace {

// A reason is shown on the result's page; a sentence, not a document.
constexpr std::size_t kMaxReasonBytes = 200;
// An HMAC-SHA-256 written in hexadecimal has 64 digits, so --digest may give the whole digest or
// its first 16 digits or more.
constexpr std::size_t kMinDigestDigits = 16;
constexpr std::size_t kMaxDigestDigits = 64;
// The longest CPU text a row of uploads-from shows.
constexpr std::size_t kCpuShown = 60;

struct ActionRow {
  const char* word;
  Action action;
  const char* operand;  // what the word after the action is
};

// The words here are repeated in kCommandOptions' only_with and compared there as text. A word
// changed in one table alone makes its options refused with every action.
constexpr ActionRow kActions[] = {
    {"remove", Action::remove, "ID"},
    {"hold", Action::hold, "ID"},
    {"release", Action::release, "ID"},
    {"uploads-from", Action::uploads_from, "ADDRESS"},
    {"backup", Action::backup, "FILE"},
};

// Each option, and the one action it goes with (nullptr: any).
struct CommandOption {
  const char* name;
  // Points to the member of OperatorCommand that takes the value, so parse_command stores each
  // option through the same line and a new text option needs only a member and a row.
  std::string OperatorCommand::*field;
  const char* only_with;
};

constexpr CommandOption kCommandOptions[] = {
    {"--database", &OperatorCommand::database, nullptr},
    {"--secret-file", &OperatorCommand::secret_file, "uploads-from"},
    {"--reason", &OperatorCommand::reason, "hold"},
    {"--digest", &OperatorCommand::digest, "uploads-from"},
};

const ActionRow* find_action(std::string_view word) {
  for (const ActionRow& row : kActions)
    if (word == row.word) return &row;
  return nullptr;
}

const CommandOption* find_command_option(std::string_view name) {
  for (const CommandOption& option : kCommandOptions)
    if (name == option.name) return &option;
  return nullptr;
}

CommandOutcome refused(std::string message) {
  CommandOutcome outcome;
  outcome.error = std::move(message);
  return outcome;
}

// Takes lower-case digits only, so check_command lowers the digest first. Empty text passes; the
// length is the caller's to check.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Printable UTF-8 without control bytes: a reason is one line of text.
bool is_printable_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    // Zero also has to end the loop here, since adding it to i would never move on.
    if (length == 0) return false;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 1 && (byte < 0x20 || byte == 0x7f)) return false;
    i += length;
  }
  return true;
}

// The operand, after its action's own rules.
bool read_operand(const ActionRow& row, std::string_view operand, OperatorCommand* c,
                  std::string* error) {
  switch (row.action) {
    case Action::remove:
    case Action::hold:
    case Action::release:
      // Keeps the id as the operator spelled it for the messages, while the parsed c->id goes to
      // the store.
      c->id_form = std::string(operand);
      if (parse_id_text(operand, &c->id)) return true;
      *error = std::string(row.word) + " wants a result's id (as in /results/ID), not '" +
               std::string(operand) + "'";
      return false;
    case Action::uploads_from:
      if (canonical_address(operand, &c->address)) return true;
      *error = "uploads-from wants an IPv4 or IPv6 address, not '" + std::string(operand) + "'";
      return false;
    case Action::backup:
      c->file = std::string(operand);
      return true;
  }
  return false;
}

// The rules between the parts, once all are read.
bool check_command(const ActionRow& row, bool has_operand, OperatorCommand* c,
                   std::string* error) {
  // The two sides are equal when both an address and a digest were given (true == true) or neither
  // was (false == false); just one of them makes them differ.
  if (row.action == Action::uploads_from && has_operand == !c->digest.empty()) {
    *error = "uploads-from wants an address or --digest HEX, one of the two";
    return false;
  }
  if (row.action != Action::uploads_from && !has_operand) {
    *error = std::string(row.word) + " needs its " + row.operand;
    return false;
  }
  // An empty digest means the option was not given, as parse_command refuses empty values and
  // takes --digest with uploads-from only.
  if (!c->digest.empty()) {
    c->digest = ascii_lower(c->digest);
    if (c->digest.size() < kMinDigestDigits || c->digest.size() > kMaxDigestDigits ||
        !is_hex(c->digest)) {
      *error = "--digest wants 16 to 64 hexadecimal digits (the request log's client=)";
      return false;
    }
  }
  // The limit counts bytes, not characters: 100 two-byte letters fill it. A reason not given is
  // empty and passes both tests.
  if (c->reason.size() > kMaxReasonBytes || !is_printable_text(c->reason)) {
    *error = "--reason wants one line of UTF-8 text, at most 200 bytes";
    return false;
  }
  DatabaseTarget target;
  // On failure the message is already in *error, and the next line only puts the option's name
  // before it.
  if (!read_database_target(c->database, &target, error)) {
    *error = "--database: " + *error;
    return false;
  }
  if (row.action == Action::backup && target.kind != TargetKind::sqlite) {
    *error = "backup copies an SQLite database; save a PostgreSQL one with pg_dump";
    return false;
  }
  // Filled in last, since the default is derived from the database text, which has been checked by
  // now.
  if (c->secret_file.empty()) c->secret_file = default_secret_file(c->database);
  return true;
}

// A stored text as one line of a terminal: control bytes as '?', valid
// UTF-8, cut to `most` bytes.
std::string shown_text(std::string_view text, std::size_t most) {
  // The cut comes before valid_utf8 because it can fall inside a multi-byte character, which then
  // has to be dealt with as broken text.
  std::string line = valid_utf8(text.substr(0, most));
  // An escape byte (0x1b) in an uploaded text would otherwise act on the operator's terminal. The
  // cast keeps bytes from 0x80 up, negative where char is signed, from being taken for control
  // bytes.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return line;
}

int failed(const std::string& what, const StoreStatus& status) {
  log_line(LogLevel::error, what + " failed: " + status.cause);
  return kCommandFailed;
}

int no_such_result(const OperatorCommand& c) {
  log_line(LogLevel::error, "no result " + c.id_form);
  return kNoSuchResult;
}

// Each case runs its store call and words both outcomes; the status is then judged once, below the
// switch, so `done` is printed only after a success.
int change(OperatorStore* store, const OperatorCommand& c) {
  StoreStatus status;
  std::string doing;
  std::string done;
  switch (c.action) {
    case Action::remove:
      status = operator_remove(store, c.id);
      doing = "removing result " + c.id_form;
      done = "removed result " + c.id_form;
      break;
    case Action::hold: {
      // The default is put in here, so the store and the printed line get the same reason.
      const std::string reason = c.reason.empty() ? kOperatorHoldReason : c.reason;
      status = operator_hold(store, c.id, reason);
      doing = "holding result " + c.id_form + " back";
      done = "held result " + c.id_form + " back: " + reason;
      break;
    }
    case Action::release: {
      // Releasing a result that was not held is still a success; the flag only changes the
      // sentence printed.
      bool was_held = false;
      status = operator_release(store, c.id, &was_held);
      doing = "releasing result " + c.id_form;
      done = was_held ? "released result " + c.id_form
                      : "result " + c.id_form + " was not held back; it is shown";
      break;
    }
    // run_command sends these two actions elsewhere; they are named so that the switch covers each
    // action in kActions.
    case Action::uploads_from:
    case Action::backup:
      return kCommandFailed;
  }
  // Tested before the general failure, so that a missing result gets its own exit status.
  if (status.code == StoreCode::not_found) return no_such_result(c);
  if (status.code != StoreCode::ok) return failed(doing, status);
  std::printf("sarvolin-server: %s\n", done.c_str());
  return kCommandDone;
}

// Looks results up by a digest prefix, either the operator's own or the full HMAC of the address.
// The secret file is read only in the second case, so --digest works without it.
int uploads_from(OperatorStore* store, const OperatorCommand& c) {
  std::string prefix = c.digest;
  if (prefix.empty()) {
    std::string key;
    std::string error;
    if (!load_secret(c.secret_file, &key, &error)) {
      log_line(LogLevel::error, error);
      return kCommandFailed;
    }
    prefix = hmac_sha256_hex(key, c.address);
    // Prints the digest cut to kClientDigestDigits, so the operator can find the same client's
    // lines in the log.
    std::printf("sarvolin-server: %s is client=%s in the request log\n", c.address.c_str(),
                prefix.substr(0, kClientDigestDigits).c_str());
  }
  std::vector<StoredResult> rows;
  const StoreStatus status = operator_uploads_from(store, prefix, &rows);
  if (status.code != StoreCode::ok) return failed("listing the uploads", status);
  // An empty list is an answer, not a failure, so it ends with kCommandDone rather than
  // kNoSuchResult.
  if (rows.empty()) {
    std::printf("sarvolin-server: no result holds that address hash (hashes are forgotten "
                "after --keep-addresses days)\n");
    return kCommandDone;
  }
  // The widths here and in the row format below must be changed together, or the columns no longer
  // line up.
  std::printf("%-13s  %-24s  %-5s  %12s  %-8s  %s\n", "ID", "RECEIVED (UTC)", "STATE", "SCORE",
              "VERSION", "CPU");
  // The strings made among the arguments live until the printf call has returned, so their c_str()
  // pointers stay valid for it.
  for (const StoredResult& r : rows)
    std::printf("%-13s  %-24s  %-5s  %12.2f  %-8s  %s\n", id_text(r.id).c_str(),
                utc_time_text(r.received_ms).c_str(), r.held ? "held" : "shown", r.submission.score,
                shown_text(r.submission.sarvolin_version, kCpuShown).c_str(),
                shown_text(r.submission.cpu, kCpuShown).c_str());
  return kCommandDone;
}

int backup(const OperatorCommand& c) {
  int64_t results = 0;
  const StoreStatus status = backup_sqlite(c.database, c.file, &results);
  if (status.code != StoreCode::ok) return failed("the backup", status);
  std::printf("sarvolin-server: copied %s to %s: %" PRId64 " results\n", c.database.c_str(),
              c.file.c_str(), results);
  return kCommandDone;
}

}  // namespace

bool is_command(std::string_view word) { return find_action(word) != nullptr; }

// Reads the words in one pass, options and operand in any order, and stops at the first error.
// `ok` is set only at the very end, after check_command, so each earlier return is a refusal with
// its message in `error`.
CommandOutcome parse_command(const std::vector<std::string_view>& args) {
  const ActionRow* row = args.empty() ? nullptr : find_action(args[0]);
  if (row == nullptr) return refused("no such command (try --help)");
  CommandOutcome outcome;
  OperatorCommand& c = outcome.command;
  c.action = row->action;
  bool has_operand = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Only a double dash marks an option; a word such as "-5" is read as the operand.
    if (!arg.starts_with("--")) {
      if (has_operand) return refused(std::string(row->word) + " takes one " + row->operand +
                                      ", not also '" + std::string(arg) + "'");
      if (!read_operand(*row, arg, &c, &outcome.error)) return outcome;
      has_operand = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Without an '=', equals is npos and substr takes the whole word, so "--reason=x" and
    // "--reason x" both look up "--reason".
    const CommandOption* option = find_command_option(arg.substr(0, equals));
    if (option == nullptr) return refused("unknown option '" + std::string(arg) + "' (try --help)");
    // The string_view makes this a comparison of text; two plain const char* would be compared as
    // pointers.
    if (option->only_with != nullptr && std::string_view(option->only_with) != row->word)
      return refused(std::string(option->name) + " goes with " + option->only_with + " only");
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next word whatever it looks like, even one starting with "--", and moves i past
      // it so that it is not read again as an operand or option.
      value = args[++i];
    } else {
      return refused(std::string(option->name) + " needs a value");
    }
    // Later code reads an empty field as an option not given, so an empty value must not get that
    // far.
    if (value.empty()) return refused(std::string(option->name) + " needs a non-empty value");
    // An option given twice keeps its last value.
    c.*option->field = std::string(value);
  }
  // These rules have to wait for the whole line, since --digest or --database may come after the
  // operand.
  if (!check_command(*row, has_operand, &c, &outcome.error)) return outcome;
  outcome.ok = true;
  return outcome;
}

const char* command_usage_text() {
  return "\n"
         "The operator's commands, beside the running servers (--database and, for\n"
         "uploads-from, --secret-file as the server's):\n"
         "  sarvolin-server remove ID       remove a result for good, without its token\n"
         "  sarvolin-server hold ID [--reason TEXT]\n"
         "                                  hold a result back from the figures\n"
         "  sarvolin-server release ID      show a held result again\n"
         "  sarvolin-server uploads-from ADDRESS\n"
         "  sarvolin-server uploads-from --digest HEX\n"
         "                                  the results one client address uploaded\n"
         "  sarvolin-server backup FILE     copy an SQLite database while it is in use\n"
         "Exit status: 0 done, 1 failed, 2 no such result.\n";
}

int run_command(const OperatorCommand& command) {
  // A backup works from the two paths alone and goes first, so that no operator store is opened
  // for it.
  if (command.action == Action::backup) return backup(command);
  std::string error;
  OperatorStore* store = open_operator_store(command.database, &error);
  if (store == nullptr) {
    DatabaseTarget target;
    std::string ignored;
    // Read again only for target.shown, the form the log gets in place of the raw --database text.
    // Its message goes to `ignored`, so that `error` still says why the open failed.
    read_database_target(command.database, &target, &ignored);
    log_line(LogLevel::error, "cannot open database " + target.shown + ": " + error);
    return kCommandFailed;
  }
  // Both functions return their exit status instead of ending the program, so the store is closed
  // below however they end.
  const int status = command.action == Action::uploads_from ? uploads_from(store, command)
                                                            : change(store, command);
  close_operator_store(store);
  return status;
}
