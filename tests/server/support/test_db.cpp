// The test databases. SQLite files live in one temporary folder per test
// process. PostgreSQL: one server per test process, started on first use
// from a data folder copied from a cached initdb template (initdb takes
// seconds, the copy a fraction of one), run by an unprivileged user when
// the tests run as root (the server refuses root), listening on a free
// loopback port with trust authentication, and stopped when the process
// ends. The template stays in the temporary folder for the next run.

#include "test_db.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kInstallHint = "PostgreSQL server not installed: apt-get install postgresql";
constexpr const char* kSuperuser = "postgres";

struct Folders {
  pid_t owner_pid = 0;  // only the process that made them removes them
  std::string sqlite_dir;
  std::string pg_dir;
  std::string pg_bin;
  int pg_port = 0;
  bool pg_started = false;
  std::string pg_failure;  // set once when starting failed
  int counter = 0;
  int watchdog_pipe = -1;
  pid_t watchdog_pid = 0;
  std::mutex mutex;
};

Folders& folders() {
  static Folders f;
  return f;
}

std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

std::string make_temp_dir(const char* stem) {
  std::string pattern = temp_root() + "/" + stem + "XXXXXX";
  return mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}

// Who runs the PostgreSQL programs: ourselves, or an unprivileged account
// when we are root.
struct RunAs {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool choose_user(RunAs* as, std::string* why_not) {
  if (geteuid() != 0) return true;
  for (const char* name : {"postgres", "nobody"}) {
    if (const passwd* pw = getpwnam(name)) {
      as->switch_user = true;
      as->uid = pw->pw_uid;
      as->gid = pw->pw_gid;
      return true;
    }
  }
  *why_not = "running as root and neither a postgres nor a nobody account exists";
  return false;
}

// Runs `argv` (as `as`), its output appended to `log`; true on exit 0.
bool run_program(const std::vector<std::string>& argv, const RunAs& as, const std::string& log) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    if (as.switch_user &&
        (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0))
      _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string find_pg_bin() {
  if (const char* bin = std::getenv("SV_PG_BIN")) return bin;
  glob_t found = {};
  std::string best;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    best = found.gl_pathv[found.gl_pathc - 1];  // sorted: the newest major last
  globfree(&found);
  if (best.empty()) return "";
  return best.substr(0, best.size() - std::string("/initdb").size());
}

void chown_to(const std::string& path, const RunAs& as) {
  if (as.switch_user && chown(path.c_str(), as.uid, as.gid) != 0) std::perror(path.c_str());
}

// A cached initdb result, one per PostgreSQL build and user, made once and
// renamed into place so that a half-made one is never used.
std::string template_cluster(const std::string& bin, const RunAs& as, std::string* why_not) {
  std::string tag = bin;
  for (char& ch : tag)
    if (ch == '/') ch = '_';
  const std::string cached =
      temp_root() + "/sv-pg-template-" + std::to_string(as.switch_user ? as.uid : geteuid()) + tag;
  struct stat info;
  if (stat((cached + "/PG_VERSION").c_str(), &info) == 0) return cached;
  const std::string work = make_temp_dir("sv-pg-initdb-");
  if (work.empty()) {
    *why_not = "cannot make a temporary folder";
    return "";
  }
  chown_to(work, as);
  const std::string data = work + "/data";
  const std::string log = work + "/initdb.log";
  if (!run_program({bin + "/initdb", "-D", data, "-A", "trust", "-U", kSuperuser, "-E", "UTF8",
                    "--locale=C", "--no-sync"},
                   as, log)) {
    *why_not = "initdb failed; see " + log;
    return "";
  }
  // Another test process may have placed its template first: either is good.
  const bool placed = rename(data.c_str(), cached.c_str()) == 0 ||
                      stat((cached + "/PG_VERSION").c_str(), &info) == 0;
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!placed) {
    *why_not = "cannot keep the initdb template at " + cached;
    return "";
  }
  return cached;
}

// The server runs under a shell that starts it, then waits for the end of
// its standard input and stops it (an immediate shutdown, SIGQUIT) and
// removes its folder. That input is a pipe whose other end only this
// process holds, so the server goes when the test process ends in any way,
// a crash or a kill included, even one in the middle of the start. The
// shell leaves a file "exited" when the server ends by itself.
constexpr const char* kServerScript =
    "{ \"$0/postgres\" -D \"$1/data\" -c listen_addresses=127.0.0.1 -p \"$2\" -k \"$1\""
    " -c fsync=off -c max_connections=200 >>\"$1/server.log\" 2>&1; : >\"$1/exited\"; } &"
    " running=$!;"
    " while read -r _; do :; done;"
    " while kill -0 $running 2>/dev/null; do"
    "   [ -f \"$1/data/postmaster.pid\" ] && kill -QUIT $(head -n 1 \"$1/data/postmaster.pid\") 2>/dev/null;"
    "   sleep 0.1;"
    " done;"
    " rm -rf \"$1\"";

bool start_server_shell(const RunAs& as, const std::string& bin, const std::string& dir, int port,
                        int* pipe_out, pid_t* pid_out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  const std::string port_text = std::to_string(port);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(ends[0], STDIN_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (as.switch_user &&
        (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0))
      _exit(126);
    execl("/bin/sh", "sh", "-c", kServerScript, bin.c_str(), dir.c_str(), port_text.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[0]);
  *pipe_out = ends[1];
  *pid_out = pid;
  return true;
}

// Waits until the server accepts connections, or ended, or a minute passed.
bool wait_until_ready(const std::string& dir, int port) {
  const std::string conninfo = std::string("host=127.0.0.1 dbname=postgres connect_timeout=2 user=") +
                               kSuperuser + " port=" + std::to_string(port);
  constexpr int kPolls = 1200;  // 50 ms apart
  struct stat info;
  for (int i = 0; i < kPolls; ++i) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    if (stat((dir + "/exited").c_str(), &info) == 0) return false;
    usleep(50 * 1000);
  }
  return false;
}

void stop_postgresql() {
  Folders& f = folders();
  if (getpid() != f.owner_pid) return;
  if (f.watchdog_pipe >= 0) {
    close(f.watchdog_pipe);
    int status = 0;
    waitpid(f.watchdog_pid, &status, 0);
  }
  std::error_code ec;
  if (!f.sqlite_dir.empty()) std::filesystem::remove_all(f.sqlite_dir, ec);
}

void register_cleanup() {
  Folders& f = folders();
  if (f.owner_pid != 0) return;
  f.owner_pid = getpid();
  std::atexit(stop_postgresql);
}

bool start_postgresql(std::string* why_not) {
  Folders& f = folders();
  f.pg_bin = find_pg_bin();
  if (f.pg_bin.empty()) {
    *why_not = kInstallHint;
    return false;
  }
  RunAs as;
  if (!choose_user(&as, why_not)) return false;
  const std::string cluster = template_cluster(f.pg_bin, as, why_not);
  if (cluster.empty()) return false;
  f.pg_dir = make_temp_dir("sv-pg-");
  if (f.pg_dir.empty()) {
    *why_not = "cannot make a temporary folder";
    return false;
  }
  chown_to(f.pg_dir, as);
  const std::string data = f.pg_dir + "/data";
  const std::string log = f.pg_dir + "/server.log";
  const std::string programs_log = f.pg_dir + "/programs.log";
  if (!run_program({"/bin/cp", "-a", cluster, data}, as, programs_log)) {
    *why_not = "cannot copy the cluster template; see " + programs_log;
    return false;
  }
  f.pg_port = free_loopback_port();
  if (!start_server_shell(as, f.pg_bin, f.pg_dir, f.pg_port, &f.watchdog_pipe, &f.watchdog_pid)) {
    *why_not = "cannot start the shell that runs PostgreSQL";
    return false;
  }
  f.pg_started = wait_until_ready(f.pg_dir, f.pg_port);
  if (!f.pg_started) {
    *why_not = "PostgreSQL did not start; see " + log;
    return false;
  }
  return true;
}

std::string pg_uri(const Folders& f, const std::string& database) {
  return std::string("postgresql://") + kSuperuser + "@127.0.0.1:" + std::to_string(f.pg_port) +
         "/" + database;
}

bool pg_execute(const std::string& uri, const std::string& sql, std::string* error) {
  PGconn* conn = PQconnectdb(uri.c_str());
  bool ok = conn != nullptr && PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    PQclear(r);
  }
  if (!ok) *error = conn ? PQerrorMessage(conn) : "out of memory";
  PQfinish(conn);
  return ok;
}

}  // namespace

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::string fresh_database(Backend backend, std::string* why_not) {
  Folders& f = folders();
  std::lock_guard<std::mutex> lock(f.mutex);
  register_cleanup();
  const int n = ++f.counter;
  if (backend == Backend::sqlite) {
    if (f.sqlite_dir.empty()) f.sqlite_dir = make_temp_dir("sv-sqlite-");
    if (f.sqlite_dir.empty()) {
      *why_not = "cannot make a temporary folder";
      return "";
    }
    return f.sqlite_dir + "/results-" + std::to_string(n) + ".db";
  }
  if (!f.pg_failure.empty()) {
    *why_not = f.pg_failure;
    return "";
  }
  if (!f.pg_started && !start_postgresql(&f.pg_failure)) {
    *why_not = f.pg_failure;
    return "";
  }
  const std::string name = "results_" + std::to_string(n);
  std::string error;
  if (!pg_execute(pg_uri(f, "postgres"), "CREATE DATABASE " + name + " ENCODING 'UTF8'", &error)) {
    *why_not = "CREATE DATABASE failed: " + error;
    return "";
  }
  return pg_uri(f, name);
}

const char* backend_name(Backend backend) {
  return backend == Backend::sqlite ? "sqlite" : "postgresql";
}

bool execute_sql(const std::string& target, const std::string& sql, std::string* error) {
  if (target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0)
    return pg_execute(target, sql, error);
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(db, 5000);
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (!ok) *error = db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_close(db);
  return ok;
}

int64_t database_number(const std::string& target, const std::string& sql) {
  int64_t value = -1;
  if (target.rfind("postgres", 0) != 0) {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return value;
  }
  PGconn* conn = PQconnectdb(target.c_str());
  PGresult* r = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0))
    value = std::stoll(PQgetvalue(r, 0, 0));
  PQclear(r);
  PQfinish(conn);
  return value;
}
