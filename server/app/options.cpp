// Reading the command line: every option takes its value as the next
// argument or after '='; a value out of range or a combination that cannot
// work is refused here, before anything is opened.

#include "options.h"

#include <cstdint>

#include "client_address.h"
#include "db_target.h"
#include "log.h"
#include "text.h"

namespace {

constexpr int64_t kMaxPort = 65535;
constexpr int64_t kMaxRate = 1000000000;
constexpr int64_t kMaxKeepDays = 36500;
// The upper bound of both --max-connections and --max-per-address. main.cpp casts the two to int,
// so it must stay within an int's range.
constexpr int64_t kMaxConnections = 100000;
// An hour: any longer and a stuck database would hold connections for good.
constexpr int64_t kMaxHandlingSeconds = 3600;

// `args` is a reference, so the caller's vector must outlive the parser. `next` is the first
// argument not yet taken, and `outcome` fills up as arguments are applied, so after a refusal it
// holds the options read before it.
struct Parser {
  const std::vector<std::string_view>& args;
  std::size_t next = 0;
  OptionsOutcome outcome;
};

// "HOST:PORT", "[IPV6]:PORT"; the port 0 asks the system for a free one.
bool parse_listen(std::string_view text, ServerOptions* options) {
  std::string_view host;
  std::string_view port;
  // In [::]:443 the bracket closes at 3 and the colon follows at 4, which leaves :: as the host
  // and 443 as the port. The size is tested before the character after the bracket is read, so
  // [::1] without a port is refused and not read past its end.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits the text, so ::1:443 gives the host ::1, which the test below then
    // refuses for its colons.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  int64_t number = 0;
  // Both parts are checked before either is stored, so a refused text leaves the options as they
  // were. An empty host, as in :443, is refused; whether the host can be listened on shows only
  // when the port is opened.
  if (host.empty() || !parse_integer(port, 0, kMaxPort, &number)) return false;
  options->listen_host = std::string(host);
  options->listen_port = static_cast<int>(number);
  return true;
}

enum class Kind { flag, text, integer, listen };

// The kind says which member pointer is set: one for a flag, a text or an integer, none for
// listen, which fills two fields through parse_listen. apply follows the pointer without testing
// it, so kind and pointer must agree in every row. The bounds are read for integers only.
struct OptionRow {
  const char* name;
  Kind kind;
  int64_t low;
  int64_t high;
  bool ServerOptions::*flag;
  std::string ServerOptions::*text;
  int64_t ServerOptions::*integer;
};

// A new option of an existing kind needs only a row here to be parsed, but its help must be added
// to usage_text by hand.
constexpr OptionRow kOptions[] = {
    {"--listen", Kind::listen, 0, 0, nullptr, nullptr, nullptr},
    {"--database", Kind::text, 0, 0, nullptr, &ServerOptions::database, nullptr},
    {"--cert", Kind::text, 0, 0, nullptr, &ServerOptions::cert_file, nullptr},
    {"--key", Kind::text, 0, 0, nullptr, &ServerOptions::key_file, nullptr},
    {"--plain-http", Kind::flag, 0, 0, &ServerOptions::plain_http, nullptr, nullptr},
    {"--trust-proxy", Kind::flag, 0, 0, &ServerOptions::trust_proxy, nullptr, nullptr},
    {"--rate", Kind::integer, 1, kMaxRate, nullptr, nullptr, &ServerOptions::rate_per_minute},
    {"--secret-file", Kind::text, 0, 0, nullptr, &ServerOptions::secret_file, nullptr},
    {"--keep-addresses", Kind::integer, 1, kMaxKeepDays, nullptr, nullptr,
     &ServerOptions::keep_address_days},
    {"--max-connections", Kind::integer, 1, kMaxConnections, nullptr, nullptr,
     &ServerOptions::max_connections},
    {"--max-per-address", Kind::integer, 1, kMaxConnections, nullptr, nullptr,
     &ServerOptions::max_per_address},
    {"--handling-timeout", Kind::integer, 1, kMaxHandlingSeconds, nullptr, nullptr,
     &ServerOptions::handling_timeout_s},
    {"--dev-tls", Kind::text, 0, 0, nullptr, &ServerOptions::dev_tls_dir, nullptr},
    {"--log-level", Kind::text, 0, 0, nullptr, &ServerOptions::log_level, nullptr},
    {"--request-log", Kind::text, 0, 0, nullptr, &ServerOptions::request_log, nullptr},
    {"--metrics-from", Kind::text, 0, 0, nullptr, &ServerOptions::metrics_from_text, nullptr},
    {"--robots", Kind::text, 0, 0, nullptr, &ServerOptions::robots_file, nullptr},
};

// Only the full name matches; an abbreviation such as --rat is unknown. The row returned is part
// of the constant table and stays valid.
const OptionRow* find_option(std::string_view name) {
  for (const OptionRow& row : kOptions)
    if (name == row.name) return &row;
  return nullptr;
}

// Returns false so that a check can store its message and refuse in one statement; `ok` is left
// alone, as only parse_options sets it.
bool fail(Parser* p, std::string message) {
  p->outcome.error = std::move(message);
  return false;
}

// Writes the value straight into the options, so an option given twice keeps its last value:
// --rate 5 --rate 20 leaves 20. A flag can only be switched on.
bool apply(Parser* p, const OptionRow& row, std::string_view value) {
  ServerOptions& o = p->outcome.options;
  const std::string name = row.name;
  switch (row.kind) {
    case Kind::flag:
      o.*row.flag = true;
      return true;
    case Kind::text:
      // An empty value must not get through: check_together and parse_options take an empty text
      // to mean that the option was not given, so --cert= would pass for no --cert at all.
      if (value.empty()) return fail(p, name + " needs a non-empty value");
      o.*row.text = std::string(value);
      return true;
    case Kind::integer:
      if (!parse_integer(value, row.low, row.high, &(o.*row.integer)))
        return fail(p, name + " wants a whole number from " + std::to_string(row.low) + " to " +
                           std::to_string(row.high) + ", not '" + std::string(value) + "'");
      return true;
    case Kind::listen:
      if (!parse_listen(value, &o))
        return fail(p, "--listen wants ADDRESS:PORT (port 0-65535), not '" +
                           std::string(value) + "'");
      return true;
  }
  // Each kind returns inside the switch; this line only gives the function a result on every path.
  return false;
}

// One argument (and its value when it takes one); false on a refusal.
bool take_argument(Parser* p) {
  // Needs at least one argument left, which the loop in parse_options ensures. `next` moves on at
  // once, so from here it points at the value that may follow.
  const std::string_view arg = p->args[p->next++];
  if (arg == "-h" || arg == "--help") {
    p->outcome.help = true;
    return true;
  }
  // Only the first equals sign splits, so a database URI with parameters such as ?a=b keeps its
  // own. Without one, substr(0, npos) gives the whole argument as the name.
  const std::size_t equals = arg.find('=');
  const std::string_view name = arg.substr(0, equals);
  const OptionRow* row = arg.starts_with("--") ? find_option(name) : nullptr;
  if (row == nullptr) return fail(p, "unknown option '" + std::string(arg) + "' (try --help)");
  if (row->kind == Kind::flag) {
    // Refused because a flag's value would be ignored: --plain-http=no would otherwise switch
    // plain HTTP on.
    if (equals != std::string_view::npos) return fail(p, std::string(name) + " takes no value");
    return apply(p, *row, {});
  }
  if (equals != std::string_view::npos) return apply(p, *row, arg.substr(equals + 1));
  if (p->next >= p->args.size()) return fail(p, std::string(name) + " needs a value");
  // The next argument is the value whatever it looks like, so a file name may begin with dashes.
  return apply(p, *row, p->args[p->next++]);
}

// "ADDRESS,ADDRESS,...", each in any spelling, kept canonical.
bool read_addresses(std::string_view text, std::vector<std::string>* out) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string address;
    if (!canonical_address(text.substr(0, comma), &address)) return false;
    out->push_back(std::move(address));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return true;
}

// Combinations that cannot serve: refused rather than guessed at.
bool check_together(Parser* p) {
  const ServerOptions& o = p->outcome.options;
  // True when either file is named; once the next check has passed, it means that both are.
  const bool has_cert = !o.cert_file.empty() || !o.key_file.empty();
  if (o.cert_file.empty() != o.key_file.empty())
    return fail(p, "--cert and --key go together");
  // The header that --trust-proxy reads tells the truth only when a proxy in front sets it, and
  // --plain-http is the mode for running behind one.
  if (o.trust_proxy && !o.plain_http)
    return fail(p, "--trust-proxy only makes sense with --plain-http");
  if (o.plain_http && (has_cert || !o.dev_tls_dir.empty()))
    return fail(p, "--plain-http serves no TLS: drop --cert/--key/--dev-tls");
  if (has_cert && !o.dev_tls_dir.empty()) return fail(p, "use either --cert/--key or --dev-tls");
  // Parsed only to be checked, the level itself being dropped: main.cpp parses the text again
  // without looking at the result and relies on this refusal.
  LogLevel level = kDefaultLogLevel;
  if (!o.log_level.empty() && !parse_log_level(o.log_level, &level))
    return fail(p, "--log-level wants error, warning, notice or debug, not '" + o.log_level + "'");
  // The conflicts were refused above, so after this line exactly one choice stands: plain HTTP, a
  // certificate with its key, or the development directory.
  if (!o.plain_http && !has_cert && o.dev_tls_dir.empty())
    return fail(p, "no certificate: give --cert FILE --key FILE, --dev-tls DIR or --plain-http");
  // Read here only so that a malformed target is refused before anything is opened; main.cpp reads
  // it again for the form it shows in its messages.
  DatabaseTarget target;
  std::string error;
  if (!read_database_target(o.database, &target, &error)) return fail(p, "--database: " + error);
  // The one check that also stores something: the canonical addresses that may_see_metrics later
  // compares with the client's.
  if (!read_addresses(o.metrics_from_text, &p->outcome.options.metrics_from))
    return fail(p, "--metrics-from wants IP addresses between commas, not '" +
                       o.metrics_from_text + "'");
  return true;
}

}  // namespace

// For results.db the key file is results.db.secret, next to the database. A PostgreSQL URI is no
// file path to extend, so a fixed name in the working directory stands in for it.
std::string default_secret_file(const std::string& database) {
  if (target_kind(database) == TargetKind::postgresql) return "sarvolin-server.secret";
  return database + ".secret";
}

// Takes the arguments in order and stops at the first refusal, so the error is about the earliest
// bad one; the caller must look at `ok` before using the options, which are copies and do not
// point into `args`.
OptionsOutcome parse_options(const std::vector<std::string_view>& args) {
  Parser p{args, 0, {}};
  while (p.next < args.size()) {
    if (!take_argument(&p)) return p.outcome;
    // Help ends the reading at once, without the combination checks: --help --bogus shows the
    // help, while --bogus --help is refused at its first argument.
    if (p.outcome.help) {
      p.outcome.ok = true;
      return p.outcome;
    }
  }
  if (!check_together(&p)) return p.outcome;
  // Filled in only after all arguments are read, since the name follows from the database and
  // --database may come last.
  if (p.outcome.options.secret_file.empty())
    p.outcome.options.secret_file = default_secret_file(p.outcome.options.database);
  p.outcome.ok = true;
  return p.outcome;
}

// The defaults named in this text are written out by hand, so a default changed elsewhere must be
// changed here too. It is a string literal: the caller must not free it.
const char* usage_text() {
  return "usage: sarvolin-server [options]\n"
         "Receives benchmark results over HTTPS and serves the results pages.\n"
         "\n"
         "  --listen ADDRESS:PORT   where to listen (default 0.0.0.0:443; [::]:443 for IPv6;\n"
         "                          port 0 picks a free port)\n"
         "  --database TARGET       SQLite file path or postgresql:// URI (default results.db)\n"
         "  --cert FILE --key FILE  TLS certificate chain and private key (PEM)\n"
         "  --plain-http            serve plain HTTP (behind a TLS-terminating proxy)\n"
         "  --trust-proxy           take the client address from X-Forwarded-For\n"
         "                          (only with --plain-http)\n"
         "  --rate N                submissions per minute per client address (default 10)\n"
         "  --secret-file FILE      the address-hash key, created 0600 when missing (default\n"
         "                          DATABASE.secret for SQLite, ./sarvolin-server.secret for\n"
         "                          PostgreSQL)\n"
         "  --keep-addresses DAYS   forget address hashes older than this (default 30)\n"
         "  --max-connections N     concurrent connections (default 10000, lowered to fit\n"
         "                          the open-file limit)\n"
         "  --max-per-address N     concurrent connections from one address, IPv6 by /64\n"
         "                          (default 64); more are closed at once\n"
         "  --handling-timeout SECONDS\n"
         "                          the longest a request waits for its answer once it has\n"
         "                          arrived, then answered 503 (default 10)\n"
         "  --dev-tls DIR           create (first start) and use a development CA and a\n"
         "                          localhost certificate in DIR\n"
         "  --log-level LEVEL       error, warning, notice or debug (default notice, or\n"
         "                          SARVOLIN_LOG_LEVEL when set)\n"
         "  --request-log TARGET    a line per request to stderr (default), to a FILE\n"
         "                          (reopened on SIGHUP and SIGUSR1), or off\n"
         "  --metrics-from ADDRESSES\n"
         "                          who besides the loopback address may read /metrics\n"
         "                          (IP addresses between commas)\n"
         "  --robots FILE           serve FILE as /robots.txt (default: one that keeps\n"
         "                          crawlers off the exports, the API and query variants)\n"
         "  -h, --help              show this text\n";
}
