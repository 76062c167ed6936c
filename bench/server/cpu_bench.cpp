// Processor time of the real sarvolin-server per accepted TLS upload, beside
// Debian's nginx answering the same POST with a fixed 201 and a body of the
// same size: the least a TLS server can do per upload. Both use the same
// kind of certificate (ECDSA P-256) and are driven by the same independent
// load tool, one new connection per upload, in interleaved rounds so that
// the shared machine's noise falls on all alike. Another build of the
// server (--before) can run beside them. CPU is read from /proc (user +
// system of every thread, and of nginx's workers) before and after each
// round and divided by the answers of that round (uploads: the 2xx); the
// server's time is also split by thread (loops, handlers, the store's
// writer and its checkpoints, the rest: mostly
// the store).
//
// With --anchor PATH (the independent durable-commit probe, storeanchor)
// each round also measures SQLite's own durable commit of rows of the
// results table's shape, 32 rows a commit, on the same disk: its processor
// time per row is the least any server storing an upload durably must add
// to nginx's, and the server is set against that sum as well.
//
// With --backend postgresql the servers store into PostgreSQL databases of
// their own (a server the benchmark starts in a temporary folder). With
// --held N one more server runs beside them, its database seeded with N
// held results of one of the load's models: every upload of that model
// then moves the figures its held rows are judged against, and its rate is
// set against the clean server's, round by round.
//
// With --get PATH every peer is sent GET PATH instead (a page that does
// not exist: 404, nginx giving the server's own error body): the same
// connections and handshakes without the store, so that the serving alone
// is set against nginx at the rate nginx keeps.
//
//   sarvolin-server-cpu-bench --loadgen PATH [--before BINARY] [--nginx /usr/sbin/nginx]
//                             [--rounds 5] [--seconds 5] [--clients 64] [--get PATH]
//                             [--anchor PATH] [--backend sqlite|postgresql] [--held N]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "stats.h"
#include "store.h"
#include "test_db.h"
#include "test_result.h"
#include "tls.h"

namespace {

constexpr const char* kProgram = "sarvolin-server-cpu-bench";

struct Settings {
  std::string loadgen;
  std::string before;
  std::string nginx = "/usr/sbin/nginx";
  int64_t rounds = 5;
  double seconds = 5;
  int64_t clients = 64;
  std::string get_path;  // empty: uploads
  std::string anchor;    // empty: no durable-commit floor
  Backend backend = Backend::sqlite;
  int64_t held = 0;  // held rows seeded for the "held" peer; 0: no such peer
};

struct Peer {
  std::string name;
  pid_t pid = -1;
  int port = 0;
  bool with_children = false;  // nginx: the master and its workers
  std::vector<double> per_upload_ms;
  std::vector<double> rates;
};

double cpu_ms(const Peer& peer) {
  return peer.with_children ? process_and_children_cpu_ms(peer.pid) : process_cpu_ms(peer.pid);
}

// The server's time by thread name: its loops ("sv-loop"), handlers
// ("sv-handler"), the store's writer ("sv-writer") and SQLite's checkpoints
// ("sv-checkpoint"), and the rest (housekeeping, the pages' readers).
struct ThreadSplit {
  double loops = 0;
  double handlers = 0;
  double writer = 0;
  double checkpoints = 0;
  double rest = 0;
};

ThreadSplit split_by_thread(pid_t pid) {
  ThreadSplit split;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return split;
  while (dirent* entry = readdir(dir)) {
    const pid_t tid = std::atoi(entry->d_name);
    double used = 0;
    pid_t parent = 0;
    if (tid <= 0 || !read_proc_stat(tasks + "/" + entry->d_name + "/stat", &used, &parent))
      continue;
    std::string name = file_text(tasks + "/" + entry->d_name + "/comm");
    if (name.starts_with("sv-loop")) split.loops += used;
    else if (name.starts_with("sv-handler")) split.handlers += used;
    else if (name.starts_with("sv-writer")) split.writer += used;
    else if (name.starts_with("sv-checkpoint")) split.checkpoints += used;
    else split.rest += used;
  }
  closedir(dir);
  return split;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  socklen_t size = sizeof where;
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
  close(fd);
  return ntohs(where.sin_port);
}

pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* out = std::fopen(output.c_str(), "w");
    if (out != nullptr) {
      dup2(fileno(out), STDOUT_FILENO);
      dup2(fileno(out), STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The server prints its port once it listens. The load comes from one
// address standing in for many: neither the rate limit nor the cap per
// address applies.
Peer start_server(const std::string& name, const std::string& binary, const std::string& dir,
                  const std::string& database, const DevTlsFiles& tls) {
  Peer peer;
  peer.name = name;
  const std::string log = dir + "/" + name + ".log";
  peer.pid = spawn({binary, "--listen", "127.0.0.1:0", "--database", database,
                    "--secret-file", dir + "/" + name + ".secret", "--cert", tls.cert, "--key",
                    tls.key, "--rate", "1000000000", "--max-per-address", "100000"},
                   log);
  for (int i = 0; i < 200 && peer.port == 0; ++i) {
    sleep_ms(50);
    const std::string text = file_text(log);
    const std::size_t at = text.find("listening on https://127.0.0.1:");
    if (at != std::string::npos) peer.port = std::atoi(text.c_str() + at + 31);
  }
  return peer;
}

// The cores this process (and so each peer it starts) may run on: the
// server runs one loop on each, and nginx is given as many workers, where
// its "auto" would count every online core, allowed or not.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A 201 answer with the body the server gives an upload, in size.
Peer start_nginx(const std::string& nginx, const std::string& dir, const DevTlsFiles& tls) {
  Peer peer;
  peer.name = "nginx";
  peer.with_children = true;
  peer.port = free_port();
  const std::string id(13, '7');
  const std::string body = "{\"id\":\"" + id + "\",\"url\":\"/results/" + id +
                           "\",\"delete_token\":\"" + std::string(32, 'a') + "\"}";
  std::filesystem::create_directories(dir + "/nginx");
  std::ofstream(dir + "/nginx/nginx.conf")
      << "daemon off;\nmaster_process on;\nworker_processes " << usable_cores() << ";\n"
      << "pid " << dir << "/nginx/nginx.pid;\nerror_log " << dir << "/nginx/error.log;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  keepalive_timeout 0;\n"
      << "  client_body_temp_path " << dir << "/nginx/body;\n"
      << "  proxy_temp_path " << dir << "/nginx/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/nginx/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/nginx/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/nginx/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << peer.port << " ssl;\n"
      << "    ssl_certificate " << tls.cert << ";\n    ssl_certificate_key " << tls.key << ";\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_tickets off;\n"
      << "    ssl_session_cache off;\n"
      << "    location = /api/v1/submissions {\n"
      << "      add_header Location /results/" << id << ";\n"
      << "      default_type application/json;\n"
      << "      return 201 '" << body << "';\n    }\n"
      << "    location / {\n      default_type application/json;\n"
      << "      return 404 '{\"error\":\"no such page\",\"field\":\"path\"}';\n    }\n  }\n}\n";
  peer.pid = spawn({nginx, "-p", dir + "/nginx", "-c", dir + "/nginx/nginx.conf"},
                   dir + "/nginx/out.log");
  sleep_ms(500);
  return peer;
}

struct LoadResult {
  long ok = 0;
  std::string line;
};

LoadResult run_load(const Settings& s, const Peer& peer, const std::string& ca, double seconds) {
  const std::string mode = s.get_path.empty() ? " post" : " get --path " + s.get_path;
  const std::string command = s.loadgen + mode + " -q -c " + std::to_string(s.clients) +
                              " -d " + std::to_string(seconds) + " -t 127.0.0.1:" +
                              std::to_string(peer.port) + " --ca " + ca + " 2>&1";
  LoadResult result;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[1024];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) result.line += chunk;
  pclose(pipe);
  // Uploads count when they were taken (2xx); a missing page's 404 is the
  // answer asked for.
  const std::string counted = s.get_path.empty() ? " ok=" : "statuses=404:";
  const std::size_t at = result.line.find(counted);
  if (at != std::string::npos) result.ok = std::atol(result.line.c_str() + at + counted.size());
  if (!result.line.empty() && result.line.back() == '\n') result.line.pop_back();
  return result;
}

double field(const std::string& line, const char* name) {
  const std::size_t at = line.find(name);
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + std::strlen(name));
}

void stop(const Peer& peer) {
  if (peer.pid <= 0) return;
  kill(peer.pid, SIGTERM);
  waitpid(peer.pid, nullptr, 0);
}

// A fresh database for one server: a file in `dir`, or a PostgreSQL
// database; "" with `why_not` set when there is none.
std::string database_for(const Settings& s, const std::string& dir, const std::string& name,
                         std::string* why_not) {
  if (s.backend == Backend::sqlite) return dir + "/" + name + ".db";
  return fresh_database(Backend::postgresql, why_not);
}

// The load tool's first model as the server names it, its scores' level,
// and the version it sends.
constexpr const char* kHeldCpu = "AMD EPYC 7B13 64-Core Processor";
constexpr double kHeldModelScore = 20000;
constexpr const char* kHeldVersion = "0.1.2";

// Peers at the model's own level, then `held` results far above them,
// which the store holds back.
bool seed_held(const std::string& database, int64_t held, std::string* error) {
  OpenStore db = open_store(database, error);
  if (db.store == nullptr) return false;
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
  int64_t held_count = 0;
  for (int64_t i = 0; i < 50 + held; ++i) {
    const bool outlier = i >= 50;
    const double score =
        outlier ? kHeldModelScore * 10 : kHeldModelScore * (0.99 + 0.0004 * static_cast<double>(i));
    NewResult r = test_result(static_cast<uint64_t>(i + 1), now - 60000 + i, score, kHeldCpu);
    r.submission.sarvolin_version = kHeldVersion;
    if (db.ops->insert(db.store, r, 0).code != StoreCode::ok) break;
    ++held_count;
  }
  db.ops->close(db.store);
  if (held_count < 50 + held) *error = "seeding the held results failed";
  return held_count == 50 + held;
}

struct AnchorRound {
  double rows_per_s = 0;
  double cpu_per_row_ms = 0;
};

// One run of the durable-commit probe, its processor time from the kernel's
// account of the finished child.
AnchorRound run_anchor(const std::string& anchor, const std::string& database, double seconds) {
  AnchorRound round;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return round;
  const std::string length = std::to_string(seconds);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    execl(anchor.c_str(), anchor.c_str(), "sqlite", database.c_str(), "32", length.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string out;
  char chunk[512];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage = {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return round;
  const std::size_t at = out.find("rows_per_s=");
  if (at == std::string::npos) return round;
  round.rows_per_s = std::atof(out.c_str() + at + 11);
  const timeval& user = usage.ru_utime;
  const timeval& system = usage.ru_stime;
  const double used_ms = 1000.0 * static_cast<double>(user.tv_sec + system.tv_sec) +
                         static_cast<double>(user.tv_usec + system.tv_usec) / 1000.0;
  const double rows = round.rows_per_s * seconds;
  if (rows > 0) round.cpu_per_row_ms = used_ms / rows;
  return round;
}

// The range and median of one ratio over the rounds.
void print_spread(const std::string& what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: %.2f-%.2fx (median %.2fx)\n", what.c_str(), ratios.front(), ratios.back(),
              median(ratios));
}

const Peer* peer_named(const std::vector<Peer>& peers, const char* name) {
  for (const Peer& p : peers)
    if (p.name == name) return &p;
  return nullptr;
}

// The rates round by round: each server's against nginx's, and the held
// server's against the clean one's.
void print_rates(const std::vector<Peer>& peers, const Settings& s) {
  const Peer* after = peer_named(peers, "after");
  for (const Peer& p : peers) {
    if (p.with_children) continue;
    std::printf("%s uploads/s / nginx's, per round:", p.name.c_str());
    for (int round = 0; round < s.rounds; ++round) {
      const std::size_t r = static_cast<std::size_t>(round);
      std::printf(" %.2f", p.rates[r] / std::max(1.0, peers[0].rates[r]));
    }
    std::printf("\n");
  }
  const Peer* held = peer_named(peers, "held");
  if (held == nullptr || after == nullptr) return;
  std::printf("held uploads/s / after's (clean), per round:");
  for (int round = 0; round < s.rounds; ++round) {
    const std::size_t r = static_cast<std::size_t>(round);
    std::printf(" %.2f", held->rates[r] / std::max(1.0, after->rates[r]));
  }
  std::printf("\n");
}

constexpr int64_t kMaxRounds = 1000;
constexpr int64_t kMaxClients = 10000;  // the load tool's connections at once
constexpr int64_t kMaxHeld = 10'000'000;

Settings read_settings(int argc, char** argv) {
  Settings s;
  const BenchOption options[] = {
      text_option("--loadgen", &s.loadgen, "PATH", "the load tool (required)"),
      text_option("--before", &s.before, "BINARY", "another build of the server, run beside"),
      text_option("--nginx", &s.nginx, "PATH", "nginx (default /usr/sbin/nginx)"),
      integer_option("--rounds", &s.rounds, 1, kMaxRounds, "N", "rounds (default 5)"),
      decimal_option("--seconds", &s.seconds, 0.1, 3600, "S",
                     "seconds per peer and round (default 5)"),
      integer_option("--clients", &s.clients, 1, kMaxClients, "N",
                     "the load tool's clients (default 64)"),
      text_option("--get", &s.get_path, "PATH",
                  "send GET PATH (a missing page) instead of uploads"),
      text_option("--anchor", &s.anchor, "PATH",
                  "the durable-commit probe: SQLite's own commit as a floor"),
      backend_option("--backend", &s.backend, "the servers' database (default sqlite)"),
      integer_option("--held", &s.held, 0, kMaxHeld, "N",
                     "one more server whose database holds N held results (default 0: none)"),
  };
  read_bench_options_or_exit(argc, argv, kProgram,
                             "Server processor time per TLS upload beside nginx's fixed answer.",
                             options);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = read_settings(argc, argv);
  if (s.loadgen.empty() || access(s.loadgen.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: --loadgen wants the load tool's path, an executable (try --help)\n",
                 kProgram);
    return 2;
  }
  if (access(s.nginx.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no %s (apt-get install nginx)\n", s.nginx.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/sv_cpu_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::string error;
  if (!ensure_dev_tls(dir + "/tls", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const DevTlsFiles tls = dev_tls_files(dir + "/tls");
  std::vector<Peer> peers;
  peers.push_back(start_nginx(s.nginx, dir, tls));
  std::vector<std::string> names;
  if (!s.before.empty()) names.push_back("before");
  names.push_back("after");
  if (s.held > 0) names.push_back("held");
  for (const std::string& name : names) {
    const std::string database = database_for(s, dir, name, &error);
    if (database.empty() || (name == "held" && !seed_held(database, s.held, &error))) {
      std::fprintf(stderr, "%s\n", error.c_str());
      for (const Peer& q : peers) stop(q);
      return 1;
    }
    peers.push_back(start_server(name, name == "before" ? s.before : SV_SERVER_BINARY, dir,
                                 database, tls));
  }
  for (const Peer& p : peers) {
    if (p.port == 0 || run_load(s, p, tls.ca_cert, 1).ok == 0) {
      std::fprintf(stderr, "%s did not answer; see %s\n", p.name.c_str(), dir.c_str());
      for (const Peer& q : peers) stop(q);
      return 1;
    }
  }
  std::printf("%s, one connection each, %ld clients, %g s per round, %ld rounds, "
              "%d cores (server loops, nginx workers)\n",
              s.get_path.empty() ? "TLS uploads" : ("TLS GET " + s.get_path + " (404)").c_str(),
              s.clients, s.seconds, s.rounds, usable_cores());
  std::printf("%-6s %-7s %9s %8s %8s %13s %9s\n", "round", "peer", "uploads/s", "p50 ms",
              "p99 ms", "cpu/upload ms", "bytes/ans");
  std::vector<double> floor_ms;  // per round: nginx's time per answer plus the anchor's per row
  for (int round = 0; round < s.rounds; ++round) {
    if (!s.anchor.empty()) {
      const AnchorRound a = run_anchor(s.anchor, dir + "/anchor.db", s.seconds);
      std::printf("%-6d %-7s %9.0f %8s %8s %13.4f   rows/s and cpu/row of SQLite's own durable "
                  "commit, 32 rows each\n",
                  round + 1, "anchor", a.rows_per_s, "", "", a.cpu_per_row_ms);
      floor_ms.push_back(a.cpu_per_row_ms);
    }
    // Each round starts with another peer, so none always runs first.
    for (std::size_t k = 0; k < peers.size(); ++k) {
      Peer& p = peers[(k + static_cast<std::size_t>(round)) % peers.size()];
      const double before = cpu_ms(p);
      const ThreadSplit split_before = split_by_thread(p.pid);
      const LoadResult r = run_load(s, p, tls.ca_cert, s.seconds);
      const double used = cpu_ms(p) - before;
      const ThreadSplit split_after = split_by_thread(p.pid);
      const double uploads = static_cast<double>(std::max(1L, r.ok));
      const double per = r.ok > 0 ? used / uploads : 0;
      p.per_upload_ms.push_back(per);
      p.rates.push_back(static_cast<double>(r.ok) / s.seconds);
      std::printf("%-6d %-7s %9.0f %8.2f %8.2f %13.4f %9.0f", round + 1, p.name.c_str(),
                  field(r.line, s.get_path.empty() ? "ok_per_s=" : "all_per_s="), field(r.line, "p50_ms="), field(r.line, "p99_ms="),
                  per, field(r.line, "bytes_per_answer="));
      if (!p.with_children)
        std::printf("   loops %.4f handlers %.4f writer %.4f checkpoints %.4f rest %.4f",
                    (split_after.loops - split_before.loops) / uploads,
                    (split_after.handlers - split_before.handlers) / uploads,
                    (split_after.writer - split_before.writer) / uploads,
                    (split_after.checkpoints - split_before.checkpoints) / uploads,
                    (split_after.rest - split_before.rest) / uploads);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  const Peer& nginx = peers[0];
  for (std::size_t k = 1; k < peers.size(); ++k) {
    std::vector<double> to_nginx;
    std::vector<double> to_floor;
    for (std::size_t r = 0; r < static_cast<std::size_t>(s.rounds); ++r) {
      to_nginx.push_back(peers[k].per_upload_ms[r] / nginx.per_upload_ms[r]);
      if (!floor_ms.empty())
        to_floor.push_back(peers[k].per_upload_ms[r] / (nginx.per_upload_ms[r] + floor_ms[r]));
    }
    print_spread(peers[k].name + " / nginx cpu per upload", to_nginx);
    if (!to_floor.empty() && s.get_path.empty())
      print_spread(peers[k].name + " / (nginx + durable commit) cpu per upload", to_floor);
  }
  print_rates(peers, s);
  for (const Peer& p : peers) stop(p);
  std::filesystem::remove_all(dir);
  return 0;
}
