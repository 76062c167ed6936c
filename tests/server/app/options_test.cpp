// The command line: what each option sets, and each refusal.

#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The vector dies when this returns, but the text its views point at is string literals in the
// tables below, so option text in the outcome can still be read afterwards.
OptionsOutcome parse(std::vector<std::string_view> args) { return parse_options(args); }

// A command line that must parse, with the test of what it set. The tables hold string literals,
// which the views may point at for the whole run.
struct Accepted {
  std::vector<std::string_view> args;
  const char* what;
  // A plain function pointer, so a row's lambda can capture nothing: the values it expects stand
  // in its own body.
  bool (*check)(const ServerOptions&);
};

TEST(Options, AcceptedCommandLinesSetTheirFields) {
  // Each row carries --plain-http, a certificate pair or --dev-tls, because a command line with
  // none of them is refused for want of a certificate. A new row needs one too, even when it is
  // about another option.
  const Accepted cases[] = {
      {{"--dev-tls", "d"}, "defaults",
       [](const ServerOptions& o) {
         // The secret file's default follows the database: results.db gives results.db.secret. The
         // PostgreSQL rows further down, as a URL or as keyword=value, expect a fixed name
         // instead, there being no file to name it after.
         return o.listen_host == "0.0.0.0" && o.listen_port == 443 && o.database == "results.db" &&
                o.rate_per_minute == 10 && o.keep_address_days == 30 &&
                o.max_connections == 10000 && o.max_per_address == 64 &&
                o.handling_timeout_s == 0 && o.secret_file == "results.db.secret" &&
                !o.plain_http && !o.trust_proxy && o.dev_tls_dir == "d" &&
                o.request_log == "stderr" && o.metrics_from.empty();
       }},
      {{"--listen", "127.0.0.1:8443", "--plain-http"}, "address and port",
       [](const ServerOptions& o) { return o.listen_host == "127.0.0.1" && o.listen_port == 8443; }},
      {{"--listen=[::1]:0", "--plain-http"}, "IPv6 in brackets, port 0, '=' form",
       [](const ServerOptions& o) { return o.listen_host == "::1" && o.listen_port == 0; }},
      {{"--cert", "c.pem", "--key", "k.pem"}, "certificate pair",
       [](const ServerOptions& o) { return o.cert_file == "c.pem" && o.key_file == "k.pem"; }},
      {{"--plain-http", "--trust-proxy", "--rate", "1000000000"}, "largest rate",
       [](const ServerOptions& o) {
         // --trust-proxy is accepted here because --plain-http stands beside it; with --dev-tls
         // the table of refusals expects it turned down.
         return o.plain_http && o.trust_proxy && o.rate_per_minute == 1000000000;
       }},
      {{"--plain-http", "--database", "postgresql://u@h/db"}, "PostgreSQL secret default",
       [](const ServerOptions& o) { return o.secret_file == "sarvolin-server.secret"; }},
      {{"--plain-http", "--database", "/x/r.db", "--secret-file", "/k"}, "explicit secret file",
       [](const ServerOptions& o) { return o.secret_file == "/k"; }},
      {{"--plain-http", "--keep-addresses", "1", "--max-connections", "1"}, "smallest counts",
       [](const ServerOptions& o) { return o.keep_address_days == 1 && o.max_connections == 1; }},
      {{"--plain-http", "--log-level", "debug"}, "log level",
       [](const ServerOptions& o) { return o.log_level == "debug"; }},
      {{"--plain-http", "--handling-timeout", "1"}, "shortest handling timeout",
       [](const ServerOptions& o) { return o.handling_timeout_s == 1; }},
      {{"--plain-http", "--request-log", "/var/log/r.log"}, "request log file",
       [](const ServerOptions& o) { return o.request_log == "/var/log/r.log"; }},
      {{"--plain-http", "--metrics-from", "192.0.2.7,2001:DB8:0::7,::ffff:198.51.100.1"},
       "metrics readers, canonical",
       [](const ServerOptions& o) {
         return o.metrics_from ==
                std::vector<std::string>{"192.0.2.7", "2001:db8::7", "198.51.100.1"};
       }},
      {{"--plain-http", "--database", "host=db dbname=r"}, "keyword=value target",
       [](const ServerOptions& o) { return o.secret_file == "sarvolin-server.secret"; }},
  };
  for (const Accepted& c : cases) {
    const OptionsOutcome outcome = parse(c.args);
    // Ends the whole test at the first refused row, since the options of a failed parse mean
    // nothing; the two checks after it let later rows run.
    ASSERT_TRUE(outcome.ok) << c.what << ": " << outcome.error;
    EXPECT_FALSE(outcome.help) << c.what;
    EXPECT_TRUE(c.check(outcome.options)) << c.what;
  }
}

TEST(Options, HelpWinsWhereverItStands) {
  // None of these lines names a certificate or --plain-http, so help must also win over the
  // refusal that its absence would bring.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"-h"}, {"--help"}, {"--rate", "5", "--help"}}) {
    const OptionsOutcome outcome = parse(args);
    // Help is reported as a success with a flag, so `ok` alone does not say that there are options
    // to run with.
    EXPECT_TRUE(outcome.ok && outcome.help);
  }
}

TEST(Options, HelpNamesEveryOption) {
  const std::string help = usage_text();
  // The list is kept by hand: a new option is checked only once it is added here. The search is
  // for a substring, so a name mentioned in another option's text also passes.
  for (const char* name : {"--listen", "--database", "--cert", "--key", "--plain-http",
                           "--trust-proxy", "--rate", "--secret-file", "--keep-addresses",
                           "--max-connections", "--handling-timeout", "--dev-tls",
                           "--log-level", "--request-log", "--metrics-from", "--help"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

// A command line that must fail. `in_message` is a fragment of the expected error and also the
// row's label when a check fails.
struct Refused {
  std::vector<std::string_view> args;
  const char* in_message;
};

TEST(Options, RefusalsNameTheirFault) {
  // Rows about a single value start with --plain-http, so that the missing certificate is not the
  // fault reported. Limits are tried one step outside: port 65536, timeout 3601, counts of 0. The
  // last row expects the password left out of the quoted target: u:pw@h is shown as u@h.
  const Refused cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"listen"}, "unknown option 'listen'"},
      {{"--rate"}, "--rate needs a value"},
      {{"--plain-http", "--rate", "0"}, "--rate wants a whole number from 1"},
      {{"--plain-http", "--rate", "ten"}, "not 'ten'"},
      {{"--plain-http", "--rate", "5x"}, "not '5x'"},
      {{"--plain-http", "--rate", "-1"}, "--rate"},
      {{"--plain-http", "--keep-addresses", "0"}, "--keep-addresses"},
      {{"--plain-http", "--max-connections", "0"}, "--max-connections"},
      {{"--plain-http", "--handling-timeout", "0"}, "--handling-timeout wants a whole number"},
      {{"--plain-http", "--handling-timeout", "3601"}, "--handling-timeout"},
      {{"--plain-http", "--listen", "8443"}, "--listen wants ADDRESS:PORT"},
      {{"--plain-http", "--listen", "h:65536"}, "--listen"},
      {{"--plain-http", "--listen", ":80"}, "--listen"},
      {{"--plain-http", "--listen", "::1:80"}, "--listen"},
      {{"--plain-http", "--listen", "[::1]80"}, "--listen"},
      {{"--plain-http", "--database", ""}, "--database needs a non-empty value"},
      {{"--plain-http=yes"}, "--plain-http takes no value"},
      {{"--cert", "c.pem"}, "--cert and --key go together"},
      {{"--trust-proxy", "--dev-tls", "d"}, "--trust-proxy only makes sense with --plain-http"},
      {{"--plain-http", "--dev-tls", "d"}, "--plain-http serves no TLS"},
      {{"--cert", "c", "--key", "k", "--dev-tls", "d"}, "either --cert/--key or --dev-tls"},
      {{}, "no certificate"},
      {{"--plain-http", "--log-level", "info"}, "--log-level wants error, warning, notice or debug"},
      {{"--plain-http", "--metrics-from", "10.0.0.1,,10.0.0.2"}, "--metrics-from wants IP addresses"},
      {{"--plain-http", "--metrics-from", "10.0.0.0/8"}, "not '10.0.0.0/8'"},
      {{"--plain-http", "--metrics-from", "prometheus.local"}, "--metrics-from"},
      {{"--plain-http", "--request-log", ""}, "--request-log needs a non-empty value"},
      {{"--plain-http", "--database", "mysql://u:pw@h/db"}, "--database: the database 'mysql://u@h/db'"},
  };
  for (const Refused& c : cases) {
    const OptionsOutcome outcome = parse(c.args);
    EXPECT_FALSE(outcome.ok) << c.in_message;
    // A fragment such as "--listen" only ties the refusal to its option; longer ones pin the
    // wording too, so rewording a message may mean changing its row.
    EXPECT_NE(outcome.error.find(c.in_message), std::string::npos)
        << "got: " << outcome.error << ", wanted: " << c.in_message;
    // Each refusal has to fit on one line, including the argument it quotes.
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << outcome.error;
  }
}

}  // namespace
