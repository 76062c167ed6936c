// The scale benchmark's children and its reading of the database.

#include "scale_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "bench_support.h"
#include "id_text.h"
#include "scale_client.h"
#include "test_db.h"
#include "version_order.h"

namespace {

// A server at ten million results on the old code took 35 s to its first
// page; PostgreSQL's load may take longer.
constexpr double kStartLimitS = 900;
constexpr double kStopLimitS = 30;
// wait_until_quiet compares CPU time across one such window: with a share of 0.1, a process passes
// when it used less than 200 * 0.1 = 20 ms of CPU in 200 ms.
constexpr double kQuietWindowMs = 200;
constexpr double kQuietCpuShare = 0.1;  // of one core
constexpr int kMinSmallModel = 5;      // the pages rank a model from five results
// Taken by read_site_facts whenever the newest version has a result with this thread count, even
// if another count is more common.
constexpr long kPreferredThreads = 16;

using Rows = std::vector<std::vector<std::string>>;

// A target with neither prefix is taken as the path of an SQLite file.
bool is_postgresql(const std::string& target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

bool sqlite_rows(const std::string& path, const std::string& sql,
                 const std::vector<std::string>& params, Rows* rows, std::string* error) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  // SQLite numbers its parameters from 1, hence i + 1. The first failed bind ends the loop through
  // `ok`, and the query is then never stepped.
  for (std::size_t i = 0; ok && i < params.size(); ++i)
    ok = sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].c_str(), -1,
                           SQLITE_TRANSIENT) == SQLITE_OK;
  int step = SQLITE_ROW;
  while (ok && (step = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string>& row = rows->emplace_back();
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const unsigned char* text = sqlite3_column_text(statement, c);
      // A NULL column comes back as a null pointer and is stored as an empty string, so callers
      // can't tell the two apart.
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
  }
  // Only SQLITE_DONE means the whole result was read. An error half-way also ends the loop, and
  // then the rows read so far stay in `rows` while the call returns false.
  ok = ok && step == SQLITE_DONE;
  // The message belongs to the connection, so it is copied before the close. The statement is
  // finalized first, since sqlite3_close refuses a connection that still has open statements.
  if (!ok) *error = db != nullptr ? sqlite3_errmsg(db) : "cannot open the database";
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok;
}

// `sql` with `?` marks, each numbered for PostgreSQL ($1, $2, ...).
std::string numbered_marks(const std::string& sql) {
  std::string out;
  int n = 0;
  for (char c : sql) {
    // Every question mark is replaced, even one inside a quoted literal, so the SQL given here may
    // use it only as a parameter mark: "a = ? AND b = ?" becomes "a = $1 AND b = $2".
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

// The store keeps the texts a client sent as bytes (bytea), which the
// text form of a result shows as hex.
constexpr Oid kByteaType = 17;

std::string bytes_of(const char* escaped) {
  std::size_t size = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(escaped), &size);
  // libpq returns null when it can't convert the text; the escaped form is then handed back
  // unchanged.
  if (bytes == nullptr) return escaped;
  // Built with the explicit size, so zero bytes within the value are kept. The buffer is libpq's
  // own and has to go back through PQfreemem.
  std::string text(reinterpret_cast<const char*>(bytes), size);
  PQfreemem(bytes);
  return text;
}

bool postgresql_rows(const std::string& target, const std::string& sql,
                     const std::vector<std::string>& params, Rows* rows, std::string* error) {
  PGconn* conn = PQconnectdb(target.c_str());
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  // A failed connection needs no check of its own: libpq then gives a null result, whose status
  // reads as a fatal error, and PQerrorMessage still holds the reason. `values` only points into
  // `params`, which outlives the call.
  PGresult* result =
      PQexecParams(conn, numbered_marks(sql).c_str(), static_cast<int>(values.size()), nullptr,
                   values.data(), nullptr, nullptr, 0);
  const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
  for (int r = 0; ok && r < PQntuples(result); ++r) {
    std::vector<std::string>& row = rows->emplace_back();
    for (int c = 0; c < PQnfields(result); ++c)
      row.push_back(PQftype(result, c) == kByteaType
                        ? bytes_of(PQgetvalue(result, r, c))
                        : std::string(PQgetvalue(result, r, c)));
  }
  if (!ok) *error = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  return ok;
}

// Every row of a query with `?` marks, each value as text.
bool query_rows(const std::string& target, const std::string& sql,
                const std::vector<std::string>& params, Rows* rows, std::string* error) {
  // Both readers append to `rows`, so a reused vector would otherwise keep the rows of its last
  // query.
  rows->clear();
  return is_postgresql(target) ? postgresql_rows(target, sql, params, rows, error)
                               : sqlite_rows(target, sql, params, rows, error);
}

long number(const std::string& text) { return std::atol(text.c_str()); }

// The key of `counts` with the largest count (the first such key).
template <typename Key>
Key most_common(const std::map<Key, long>& counts) {
  // An empty map gives a default-constructed key: an empty string or 0. Starting `most` at -1 lets
  // even a count of 0 win over that default.
  Key best{};
  long most = -1;
  for (const auto& [key, count] : counts) {
    if (count > most) {
      best = key;
      most = count;
    }
  }
  return best;
}

// Needs big_model and version already set in `facts`, as they are the query's parameters. Without
// an ORDER BY, which two matching results come back is the database's choice.
bool read_samples(const std::string& target, SiteFacts* facts, std::string* error) {
  Rows rows;
  if (!query_rows(target,
                  "SELECT id, cpu, cpu_cores, cpu_threads, memory_mb, score FROM results"
                  " WHERE model_key = ? AND sarvolin_version = ? AND held = 0 LIMIT 2",
                  {facts->big_model, facts->version}, &rows, error))
    return false;
  if (rows.size() < 2) {
    *error = "the biggest model has fewer than two counted results";
    return false;
  }
  SampleResult* samples[] = {&facts->first, &facts->second};
  // The column order of the SELECT is the field order here. The id is read as a signed 64-bit
  // number and cast to unsigned, so a stored -1 becomes 18446744073709551615 before id_text
  // formats it.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::vector<std::string>& row = rows[i];
    *samples[i] = {id_text(static_cast<uint64_t>(std::strtoll(row[0].c_str(), nullptr, 10))),
                   row[1], number(row[2]), number(row[3]), number(row[4]),
                   std::strtod(row[5].c_str(), nullptr)};
  }
  return true;
}

}  // namespace

bool read_site_facts(const std::string& target, SiteFacts* facts, std::string* error) {
  Rows rows;
  // One grouped query feeds all the choices below: each row is a combination of version, model,
  // system and threads with its count, so the tallies are sums over rows rather than further scans
  // of the table.
  if (!query_rows(target,
                  "SELECT sarvolin_version, model_key, operating_system, cpu_threads, count(*)"
                  " FROM results WHERE held = 0"
                  " GROUP BY sarvolin_version, model_key, operating_system, cpu_threads",
                  {}, &rows, error))
    return false;
  if (rows.empty()) {
    *error = "the database holds no counted results";
    return false;
  }
  // The newest version has to be known before anything is tallied, because the next pass skips the
  // rows of all others. The search starts from what `facts` holds, so the caller passes it with an
  // empty version.
  for (const std::vector<std::string>& row : rows)
    if (facts->version.empty() || version_less(facts->version, row[0])) facts->version = row[0];
  std::map<std::string, long> models;
  std::map<std::string, long> systems;
  std::map<long, long> threads;
  for (const std::vector<std::string>& row : rows) {
    if (row[0] != facts->version) continue;
    const long count = number(row[4]);
    // A model's rows are split by system and threads, so they are added up: rows of 3 and 4
    // results for one model give 7.
    models[row[1]] += count;
    systems[row[2]] += count;
    threads[number(row[3])] += count;
  }
  facts->big_model = most_common(models);
  facts->big_count = models[facts->big_model];
  // Finds the smallest model that still has enough results: of counts 3, 5 and 9 it takes 5. On a
  // tie the strict comparison keeps the first in key order.
  for (const auto& [model, count] : models) {
    if (count >= kMinSmallModel && (facts->small_count == 0 || count < facts->small_count)) {
      facts->small_model = model;
      facts->small_count = count;
    }
  }
  // With no model reaching the minimum, the biggest one serves as the small one too.
  if (facts->small_model.empty()) {
    facts->small_model = facts->big_model;
    facts->small_count = facts->big_count;
  }
  facts->os = most_common(systems);
  facts->threads = threads.count(kPreferredThreads) != 0 ? kPreferredThreads : most_common(threads);
  return read_samples(target, facts, error);
}

// Counts held results as well, unlike read_site_facts. A failed query gives -1, which keeps it
// apart from an empty table's 0.
long stored_results(const std::string& target) {
  Rows rows;
  std::string error;
  if (!query_rows(target, "SELECT count(*) FROM results", {}, &rows, &error) || rows.empty())
    return -1;
  return number(rows[0][0]);
}

SeedRun run_seed(const std::string& seed_binary, const std::string& target, long count) {
  SeedRun run;
  const double start = now_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string count_text = std::to_string(count);
    execl(seed_binary.c_str(), seed_binary.c_str(), "--database", target.c_str(), "--count",
          count_text.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage = {};
  // wait4 reports the usage of this one child, so the peak is not mixed with that of other
  // children. Linux gives ru_maxrss in KiB.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = (now_ms() - start) / 1e3;
  run.peak_kib = usage.ru_maxrss;
  // A seeder killed by a signal, or one that could not be executed (status 127), leaves `ok`
  // false, though its time and peak are still filled in.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void stop_child(pid_t pid) {
  // To kill(), 0 and negative numbers mean process groups or every process it may signal, so the
  // -1 left by a failed start must not get through.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const double give_up = now_ms() + kStopLimitS * 1e3;
  // waitpid gives 0 only while the child still runs. Once it has ended, this call also reaps it,
  // so no zombie is left.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (now_ms() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    sleep_ms(20);
  }
}

bool wait_until_quiet(pid_t pid, double limit_s) {
  const double give_up = now_ms() + limit_s * 1e3;
  // The limit is checked between windows, so the call can overrun it by about one window. A limit
  // of 0 returns false without measuring.
  while (now_ms() < give_up) {
    const double before = process_cpu_ms(pid);
    sleep_ms(kQuietWindowMs);
    if (process_cpu_ms(pid) - before < kQuietWindowMs * kQuietCpuShare) return true;
  }
  return false;
}

namespace {

// The port in "sarvolin-server: listening on http://127.0.0.1:PORT (...)".
int listening_port(const std::string& log) {
  const std::size_t at = log.find("listening on ");
  if (at == std::string::npos) return 0;
  const std::size_t paren = log.find(" (", at);
  // Searching backwards from the parenthesis finds the colon before the port, not the one in
  // "http:". Requiring " (" also keeps a half-written line from being read as a shorter port: the
  // result stays 0 until the text after the number is there.
  const std::size_t colon = log.rfind(':', paren);
  if (paren == std::string::npos || colon == std::string::npos || colon < at) return 0;
  return std::atoi(log.c_str() + colon + 1);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A benchmark stopped half-way takes its servers with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The descriptor closes on exec, while its two dup2 copies stay open, so the program inherits
  // the log only as its stdout and stderr.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execv does no PATH search, so argv[0] must be a path. If it fails, _exit ends the child
  // without running the exit handlers or flushing the stdio buffers copied from the parent.
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

// Waits with no time limit. Returns the exit status, 127 if the program could not be executed, or
// -1 if the fork failed or a signal ended it.
int run_program(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn(argv, log);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

namespace {

// An ended child is reaped by this very call, so its exit status can't be collected afterwards.
bool child_running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

bool start_server(const std::string& binary, const std::vector<std::string>& args,
                  const std::string& log, ServerProcess* server, std::string* error) {
  // Port 0 lets the kernel pick a free port, which is why the port has to be read back from the
  // server's log.
  std::vector<std::string> argv = {binary, "--listen", "127.0.0.1:0", "--plain-http"};
  argv.insert(argv.end(), args.begin(), args.end());
  const double start = now_ms();
  server->pid = spawn(argv, log);
  const double give_up = start + kStartLimitS * 1e3;
  while ((server->port = listening_port(file_text(log))) == 0) {
    if (!child_running(server->pid) || now_ms() > give_up) {
      *error = "the server did not start: " + file_text(log);
      stop_child(server->pid);
      server->pid = -1;
      return false;
    }
    sleep_ms(10);
  }
  // Listening is not enough: only a 200 for the front page ends the start. Both waits share one
  // deadline, and first_page_ms runs from before the fork, so it includes the process's own
  // startup.
  while (exchange_once(server->port, "127.0.0.1", get_request("/"), kStartLimitS).status != 200) {
    if (!child_running(server->pid) || now_ms() > give_up) {
      *error = "the server gave no first page: " + file_text(log);
      stop_child(server->pid);
      server->pid = -1;
      return false;
    }
    sleep_ms(10);
  }
  server->first_page_ms = now_ms() - start;
  return true;
}

bool start_nginx(const std::string& binary, const std::string& dir, const std::string& root,
                 Nginx* nginx, std::string* error, const std::string& http_extra) {
  nginx->port = free_loopback_port();
  const std::string conf = dir + "/nginx.conf";
  std::ofstream out(conf);
  // With "daemon off" nginx stays the process that was spawned, so nginx->pid is the one to watch
  // and stop. A keepalive timeout of 0 makes it close the connection after each response.
  out << "worker_processes auto;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/nginx-error.log;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
      << "  keepalive_timeout 0;\n"
      << "  types { text/html html; application/json json; text/csv csv; }\n"
      << "  default_type application/octet-stream;\n";
  // The temporary directories are moved under `dir`, so nginx doesn't depend on its built-in
  // locations being writable by this user.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    out << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
  // `http_extra` lands inside the http block ahead of the server block, so it must consist of
  // whole directives that are valid there.
  out << http_extra << "  server { listen 127.0.0.1:" << nginx->port << "; root " << root
      << "; }\n}\n";
  // Closing flushes the configuration to disk before nginx is started to read it.
  out.close();
  nginx->pid = spawn({binary, "-p", dir + "/", "-c", conf, "-e", dir + "/nginx-error.log"},
                     dir + "/nginx.out");
  const double give_up = now_ms() + 10e3;
  // Any HTTP status will do here, even a 403 or 404, as the root need not have a page for "/".
  // start_server, in contrast, insists on a 200.
  while (exchange_once(nginx->port, "127.0.0.1", get_request("/"), 1).status == 0) {
    if (!child_running(nginx->pid) || now_ms() > give_up) {
      *error = "nginx did not start: " + file_text(dir + "/nginx-error.log");
      stop_child(nginx->pid);
      nginx->pid = -1;
      return false;
    }
    sleep_ms(20);
  }
  return true;
}
