// sarvolin-server: reads its options, opens everything it needs (key file,
// certificate, database, pages, listening socket) and only then serves, so
// a start either fails with one line or gives a whole server. A start that
// waits on something (a database server, a lock, a slow disk) can always be
// stopped with SIGTERM or SIGINT.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command.h"
#include "db_target.h"
#include "log.h"
#include "options.h"
#include "pages.h"
#include "secret.h"
#include "serve.h"
#include "signals.h"
#include "tls.h"

namespace {

[[noreturn]] void die(const std::string& message) {
  log_line(LogLevel::error, message);
  std::exit(1);
}

// The option first, then the environment; a level that names none of the
// four stops the start rather than logging at a level nobody asked for.
void set_level_in_force(const ServerOptions& o) {
  LogLevel level = kDefaultLogLevel;
  const char* from_environment = std::getenv(kLogLevelVariable);
  if (!o.log_level.empty()) {
    parse_log_level(o.log_level, &level);
  } else if (from_environment != nullptr && !parse_log_level(from_environment, &level)) {
    die(std::string(kLogLevelVariable) + " wants error, warning, notice or debug, not '" +
        from_environment + "'");
  }
  set_log_level(level);
}

// The server's signals are blocked in every thread (they inherit the
// mask): the start's watcher takes the stop signals from a signalfd, then
// serving takes them all (signals.h); a SIGHUP during the start waits for
// serving. A write to a client that has gone must not end the process, so
// SIGPIPE is ignored; nor must a file size limit kill it halfway through a
// commit, so SIGXFSZ is too, and such a write fails like one to a full disk.
void prepare_signals() {
  const sigset_t set = server_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// Watches for a stop signal while the start runs. Most steps are bounded
// by themselves (the key file's few rounds, PostgreSQL's connect timeout,
// SQLite's busy timeout), but some only by another party (a PostgreSQL
// server that accepted the connection and then stopped answering, a
// migration lock another process holds): a signal ends the start in any
// of them. Nothing is served yet and every store commits atomically,
// so ending the process there loses nothing; a step that writes files of
// its own (the key file, the development certificates) runs holding
// `mutex`, and the watcher waits for it to end before it exits.
struct StartWatch {
  std::mutex mutex;
  const char* step = "starting";  // what the start is doing, for the stop's line
  bool over = false;              // serving began: a signal is serving's to take
  int signal_fd = -1;
  int over_fd = -1;               // an eventfd: wakes the watcher when the start ends
  std::thread watcher;
};

// A stop during the start is the stop that was asked for, as one during
// serving is: status 0, one line on standard output like serving's stop.
void watch_start(StartWatch* watch) {
  pollfd entries[2] = {{watch->signal_fd, POLLIN, 0}, {watch->over_fd, POLLIN, 0}};
  while (poll(entries, 2, -1) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(watch->mutex);
  if (watch->over) return;  // unread, the signal stays pending for serving
  signalfd_siginfo info = {};
  if (read(watch->signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
  std::printf("sarvolin-server: stopped by %s while %s, before serving\n",
              signal_name(info.ssi_signo), watch->step);
  std::fflush(stdout);
  _exit(0);
}

void begin_watch(StartWatch* watch) {
  const sigset_t set = stop_signals();
  watch->signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  watch->over_fd = eventfd(0, EFD_CLOEXEC);
  if (watch->signal_fd < 0 || watch->over_fd < 0)
    die(std::string("cannot watch for stop signals: ") + strerror(errno));
  watch->watcher = std::thread(watch_start, watch);
}

void begin_step(StartWatch* watch, const char* step) {
  std::lock_guard<std::mutex> lock(watch->mutex);
  watch->step = step;
}

// Hands the stop signals over to serving, which takes them from a signalfd
// of its own; one that came meanwhile is still pending for it.
void end_watch(StartWatch* watch) {
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->over = true;
  }
  const uint64_t one = 1;
  if (write(watch->over_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    die(std::string("cannot end the start's signal watch: ") + strerror(errno));
  watch->watcher.join();
  close(watch->signal_fd);
  close(watch->over_fd);
}

// The context, and in `used` where its certificate and key were read.
// Far more than any crawler reads (Google stops at 500 KiB; most files are
// a few lines), small enough that a wrong path (a log, a database) is
// refused rather than served.
constexpr std::size_t kMaxRobotsBytes = 64 * 1024;

// The operator's robots.txt, whole; false with `error` set when it cannot
// be read or is too long.
bool read_robots(const std::string& path, std::string* text, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot read --robots " + path + ": " + strerror(errno);
    return false;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
         text->size() <= kMaxRobotsBytes)
    text->append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    *error = "cannot read --robots " + path;
    return false;
  }
  if (text->size() > kMaxRobotsBytes) {
    *error = "--robots " + path + " is longer than " + std::to_string(kMaxRobotsBytes) + " bytes";
    return false;
  }
  return true;
}

SSL_CTX* open_tls(StartWatch* watch, const ServerOptions& o, TlsFiles* used) {
  if (o.plain_http) return nullptr;
  std::string error;
  std::string cert = o.cert_file;
  std::string key = o.key_file;
  if (!o.dev_tls_dir.empty()) {
    std::lock_guard<std::mutex> whole(watch->mutex);
    watch->step = "making the development certificates";
    if (!ensure_dev_tls(o.dev_tls_dir, &error)) die(error);
    const DevTlsFiles files = dev_tls_files(o.dev_tls_dir);
    cert = files.cert;
    key = files.key;
  }
  begin_step(watch, "reading the certificate");
  SSL_CTX* context = make_server_context(nullptr, cert, key, &error);
  if (context == nullptr) die(error);
  *used = {cert, key};
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  bound_heap_growth();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && is_command(args[0])) {
    const CommandOutcome command = parse_command(args);
    if (!command.ok) die(command.error);
    return run_command(command.command);
  }
  const OptionsOutcome parsed = parse_options(args);
  if (!parsed.ok) die(parsed.error);
  if (parsed.help) {
    std::fputs(usage_text(), stdout);
    std::fputs(command_usage_text(), stdout);
    return 0;
  }
  const ServerOptions& o = parsed.options;
  set_level_in_force(o);
  prepare_signals();
  StartWatch watch;
  begin_watch(&watch);

  TlsFiles tls_files;
  SSL_CTX* tls = open_tls(&watch, o, &tls_files);
  std::string error;
  // The port first, so that a start that cannot listen makes no files; the
  // kernel holds connections in the queue until the loop takes them.
  begin_step(&watch, "opening the port");
  const int listen_fd = open_listener(o.listen_host, o.listen_port, &error);
  if (listen_fd < 0) die(error);
  App app;
  app.trust_proxy = o.trust_proxy;
  app.metrics_from = o.metrics_from;
  if (!o.robots_file.empty() && !read_robots(o.robots_file, &app.robots_txt, &error)) die(error);
  begin_step(&watch, "opening the request log");
  if (!open_request_log(o.request_log, &error)) die(error);
  app.limiter.rate_per_minute = o.rate_per_minute;
  begin_step(&watch, "opening the database");
  // The options read the target already; the password stays out of every line.
  DatabaseTarget target;
  read_database_target(o.database, &target, &error);
  app.db = open_store(o.database, &error);
  if (app.db.store == nullptr)
    die("cannot open database " + target.shown + ": " + hide_password(error, o.database));
  {
    std::lock_guard<std::mutex> whole(watch.mutex);
    watch.step = "reading the secret file";
    if (!load_or_create_secret(o.secret_file, &app.address_key, &error)) die(error);
  }
  begin_step(&watch, "opening the results pages");
  app.pages = open_pages(app.db, &error);
  if (app.pages == nullptr)
    die("cannot open the results pages: " + hide_password(error, o.database));
  end_watch(&watch);

  std::printf("sarvolin-server: listening on %s://%s:%d (%s database)\n",
              tls != nullptr ? "https" : "http", o.listen_host.c_str(), bound_port(listen_fd),
              store_backend_name(app.db.store));
  std::fflush(stdout);

  ServeConfig config;
  config.app = &app;
  config.tls = tls;
  config.tls_files = tls_files;
  config.max_connections = static_cast<int>(o.max_connections);
  config.max_per_address = static_cast<int>(o.max_per_address);
  config.keep_address_days = o.keep_address_days;
  if (o.handling_timeout_s > 0) config.limits.handling_ms = o.handling_timeout_s * 1000;
  const bool served = serve(config, listen_fd);

  // Within the stop's bound, when serving was stopped (signals.h).
  stop_step("the pages to close");
  close_pages(app.pages);
  stop_step("the database to close");
  app.db.ops->close(app.db.store);
  SSL_CTX_free(tls);
  end_stop_guard();
  if (!served) return 1;
  std::printf("sarvolin-server: stopped\n");
  return 0;
}
