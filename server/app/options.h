// The server's command line, read by a pure function so that every option
// and every refusal can be checked without starting anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ServerOptions {
  std::string listen_host = "0.0.0.0";
  int listen_port = 443;  // 0 lets the system choose (the chosen port is printed)
  std::string database = "results.db";
  std::string cert_file;
  std::string key_file;
  bool plain_http = false;
  bool trust_proxy = false;
  int64_t rate_per_minute = 10;
  std::string secret_file;  // filled with the default when not given
  int64_t keep_address_days = 30;
  int64_t max_connections = 10000;
  int64_t max_per_address = 64;  // open connections per address (IPv6: per /64)
  // The longest a whole request waits for its answer before the server
  // answers 503 itself; 0: ConnectionLimits' default.
  int64_t handling_timeout_s = 0;
  std::string dev_tls_dir;
  std::string log_level;  // "" when not given: SARVOLIN_LOG_LEVEL, else notice
  std::string request_log = "stderr";  // "stderr", "off" or a file's path
  std::string metrics_from_text;       // as given: addresses between commas
  std::vector<std::string> metrics_from;  // read from it, canonical
  std::string robots_file;  // "" for the built-in robots.txt
};

struct OptionsOutcome {
  bool ok = false;
  bool help = false;   // -h/--help: print usage_text() and exit 0
  std::string error;   // one line without the program name, when !ok
  ServerOptions options;
};

// `args` excludes the program name.
OptionsOutcome parse_options(const std::vector<std::string_view>& args);

// The help text, every option with its default.
const char* usage_text();

// Where the address-hash key lives when --secret-file is not given: beside
// an SQLite database, in the working folder for PostgreSQL.
std::string default_secret_file(const std::string& database);

