// sarvolin-server: reads its options, opens everything it needs (key file,
// certificate, database, pages, listening socket) and only then serves, so
// a start either fails with one line or gives a whole server.

#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "secret.h"
#include "serve.h"
#include "tls.h"

namespace {

// One line whatever the message holds: libraries' texts may span several.
std::string one_line(const std::string& message) {
  std::string line;
  for (char c : message) {
    const bool blank = c == '\n' || c == '\r' || c == '\t';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "sarvolin-server: %s\n", one_line(message).c_str());
  std::exit(1);
}

// Blocked in every thread (they inherit the mask); the accept loop takes
// them from a signalfd. A write to a client that has gone must not end the
// process, so SIGPIPE is ignored.
void prepare_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SSL_CTX* open_tls(const ServerOptions& o) {
  if (o.plain_http) return nullptr;
  std::string error;
  std::string cert = o.cert_file;
  std::string key = o.key_file;
  if (!o.dev_tls_dir.empty()) {
    if (!ensure_dev_tls(o.dev_tls_dir, &error)) die(error);
    const DevTlsFiles files = dev_tls_files(o.dev_tls_dir);
    cert = files.cert;
    key = files.key;
  }
  SSL_CTX* context = make_server_context(cert, key, &error);
  if (context == nullptr) die(error);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const OptionsOutcome parsed = parse_options(args);
  if (!parsed.ok) die(parsed.error);
  if (parsed.help) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  const ServerOptions& o = parsed.options;
  prepare_signals();

  SSL_CTX* tls = open_tls(o);
  std::string error;
  // The port first, so that a start that cannot listen makes no files; the
  // kernel holds connections in the queue until the loop takes them.
  const int listen_fd = open_listener(o.listen_host, o.listen_port, &error);
  if (listen_fd < 0) die(error);
  App app;
  app.trust_proxy = o.trust_proxy;
  app.limiter.rate_per_minute = o.rate_per_minute;
  app.db = open_store(o.database, &error);
  if (app.db.store == nullptr) die("cannot open database " + o.database + ": " + error);
  if (!load_or_create_secret(o.secret_file, &app.address_key, &error)) die(error);
  app.pages = open_page_hook(o.database, &error);
  if (app.pages == nullptr) die("cannot open the results pages: " + error);

  std::printf("sarvolin-server: listening on %s://%s:%d (%s database)\n",
              tls != nullptr ? "https" : "http", o.listen_host.c_str(), bound_port(listen_fd),
              store_backend_name(app.db.store));
  std::fflush(stdout);

  ServeConfig config;
  config.app = &app;
  config.tls = tls;
  config.max_connections = static_cast<int>(o.max_connections);
  config.keep_address_days = o.keep_address_days;
  serve(config, listen_fd);

  close_page_hook(app.pages);
  app.db.ops->close(app.db.store);
  SSL_CTX_free(tls);
  std::printf("sarvolin-server: stopped\n");
  return 0;
}
