// Throughput of the real sarvolin-server: accepted uploads per second over
// TLS, one new connection per upload as the benchmark makes it, at several
// client counts and for each database, with the latency spread, where a
// client's time goes (handshake against request-to-answer), the server's
// peak resident memory and the database's size per 100,000 results.
//
//   sarvolin-server-bench [--seconds S] [--clients 1,16,64] [--backends sqlite,postgresql]
//                         [--plain]   (plain HTTP: what the server does besides TLS)
//                         [--request-log off|FILE]   (default: a file in the run's folder)

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "request.h"
#include "stats.h"
#include "test_db.h"
#include "tls.h"

namespace {

// Both times are in milliseconds from the moment before the TCP connect. total_ms includes
// handshake_ms, so main subtracts one from the other to get the request-to-answer share.
struct Sample {
  double handshake_ms;
  double total_ms;
};

struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Set by --plain before anything starts, then only read. start_server and upload_once must both go
// by it, or the clients would speak TLS to a plain server or the reverse.
bool g_plain = false;
// Where the server's request log goes: a line per upload costs a write, as
// it does on a real site, and a file keeps it off the terminal.
std::string g_request_log;

// Every client of the benchmark comes from 127.0.0.1, standing in for as
// many addresses: neither the rate limit nor the cap per address applies.
Server start_server(const std::string& binary, const std::string& database,
                    const std::string& tls_dir) {
  // The secret goes beside the TLS folder, inside the run's folder, which main removes at the end.
  // Process id and clock in the name keep the servers of successive databases apart.
  const std::string secret = tls_dir + "/../secret-" + std::to_string(getpid()) + "-" +
                             std::to_string(static_cast<long>(now_ms()));
  // This pipe carries the child's standard output: asked to listen on port 0, the server gets a
  // free port from the kernel, and its first line is how the port is learnt.
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  Server server;
  server.pid = fork();
  if (server.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    if (g_plain)
      execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--database",
            database.c_str(), "--plain-http", "--rate", "1000000000", "--max-per-address",
            "100000", "--secret-file", secret.c_str(), "--request-log", g_request_log.c_str(),
            nullptr);
    else
      execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--database",
            database.c_str(), "--dev-tls", tls_dir.c_str(), "--rate", "1000000000",
            "--max-per-address", "100000", "--secret-file", secret.c_str(), "--request-log",
            g_request_log.c_str(), nullptr);
    // Reached only when execl failed. _exit ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers; the parent then reads an empty line and
    // reports that the server did not start.
    _exit(127);
  }
  // With the parent's own write end still open, the read below would never see end of file if the
  // child died before printing its line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const std::size_t paren = line.find(" (");
  const std::size_t colon = line.rfind(':', paren);
  if (line.find("listening") == std::string::npos || colon == std::string::npos) {
    std::fprintf(stderr, "server did not start: %s\n", line.c_str());
    std::exit(1);
  }
  server.port = std::atoi(line.c_str() + colon + 1);
  return server;
}

// The kernel's high-water mark of resident memory, in KiB, or -1 when it cannot be read. The
// process must still be running: its status has no such line once it has exited.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Waits without a limit until the child is gone, so the database measured afterwards is no longer
// being written by it.
void stop_server(const Server& server) {
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
}

// The connected socket belongs to the caller, who closes it; -1 when the connection failed.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return fd;
  close(fd);
  return -1;
}

// The end of the answer is the server closing the connection, or a full buffer. At most size - 1
// bytes are read, which leaves room for the terminator; a short write counts as a failed upload.
bool plain_upload(int fd, const std::string& request, char* answer, std::size_t size) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return false;
  std::size_t got = 0;
  ssize_t n;
  while (got + 1 < size && (n = read(fd, answer + got, size - got - 1)) > 0)
    got += static_cast<std::size_t>(n);
  answer[got] = '\0';
  return true;
}

bool tls_upload(SSL_CTX* context, int fd, const std::string& request, char* answer,
                std::size_t size, double* handshaken) {
  SSL* ssl = SSL_new(context);
  static char kName[] = "localhost";
  // Sends the server name (SNI) in the handshake. SSL_set1_host on the next line is separate: it
  // makes verification require that the certificate is for this name.
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, kName);
  SSL_set1_host(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  *handshaken = now_ms();
  ok = ok && SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                 static_cast<int>(request.size());
  int got = 0;
  int n;
  while (ok && (n = SSL_read(ssl, answer + got, static_cast<int>(size) - got - 1)) > 0) got += n;
  answer[got] = '\0';
  // Frees the TLS state but leaves the socket open, since SSL_set_fd does not take it over;
  // upload_once closes it.
  SSL_free(ssl);
  return ok;
}

// One upload on a new connection; false unless the answer was 201.
bool upload_once(SSL_CTX* context, int port, const std::string& request, Sample* sample) {
  const double start = now_ms();
  char answer[1024] = "";
  // Starting from `start` makes the handshake time 0 when the connection itself fails.
  double handshaken = start;
  const int fd = connect_to(port);
  bool ok = fd >= 0;
  if (ok && g_plain) {
    // Without TLS the "handshake" is just the TCP connect.
    handshaken = now_ms();
    ok = plain_upload(fd, request, answer, sizeof answer);
  } else if (ok) {
    ok = tls_upload(context, fd, request, answer, sizeof answer, &handshaken);
  }
  if (fd >= 0) close(fd);
  sample->handshake_ms = handshaken - start;
  sample->total_ms = now_ms() - start;
  return ok && std::strncmp(answer, "HTTP/1.1 201", 12) == 0;
}

// Used twice: as one client's tally, where `seconds` stays 0, and as the sum over the round.
// Failed uploads are counted but leave no sample, so the latencies describe accepted ones only.
struct RoundResult {
  long accepted = 0;
  long failed = 0;
  double seconds = 0;
  std::vector<Sample> samples;
};

// Each client sends its next upload only after the last one is answered, so `clients` is also the
// most uploads under way at once. The atomic counter gives every request its own number across
// threads, and across rounds too, as the caller keeps it.
RoundResult run_round(SSL_CTX* context, int port, int clients, double seconds,
                      std::atomic<uint64_t>* counter) {
  // Sized before the threads start and never resized, so each thread can hold a reference to its
  // own element and write it without a lock.
  std::vector<RoundResult> each(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const double start = now_ms();
  const double end = start + seconds * 1e3;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      RoundResult& mine = each[static_cast<std::size_t>(c)];
      // The deadline is checked only between uploads; one begun just before it still runs to its
      // end and counts.
      while (now_ms() < end) {
        Sample sample;
        if (upload_once(context, port, bench_upload_request((*counter)++), &sample)) {
          ++mine.accepted;
          mine.samples.push_back(sample);
        } else {
          ++mine.failed;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  RoundResult all;
  // Time really taken, including those last uploads: 10,400 accepted in a 5 s round that ended
  // after 5.2 s are 2,000 a second, not 2,080.
  all.seconds = (now_ms() - start) / 1e3;
  for (const RoundResult& r : each) {
    all.accepted += r.accepted;
    all.failed += r.failed;
    all.samples.insert(all.samples.end(), r.samples.begin(), r.samples.end());
  }
  return all;
}

// A missing file counts as 0, since a SQLite database need not have a -wal file.
long long file_bytes(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// A target without "://" is a SQLite path. Its write-ahead log is added because committed rows may
// still be there and not yet in the main file. For PostgreSQL the result is -1 when the query
// fails.
long long database_bytes(const std::string& target) {
  if (target.find("://") == std::string::npos)
    return file_bytes(target) + file_bytes(target + "-wal");
  PGconn* connection = PQconnectdb(target.c_str());
  long long bytes = -1;
  PGresult* result = PQexec(connection, "SELECT pg_database_size(current_database())");
  if (PQresultStatus(result) == PGRES_TUPLES_OK) bytes = std::atoll(PQgetvalue(result, 0, 0));
  PQclear(result);
  PQfinish(connection);
  return bytes;
}

// The parse and validation of one body, in-process: a share of the
// request-to-answer time.
double parse_microseconds() {
  const std::string body = bench_upload_body(1);
  constexpr int kRounds = 200000;
  Submission s;
  const double start = now_ms();
  int accepted_count = 0;
  for (int i = 0; i < kRounds; ++i) accepted_count += accepted(read_submission(body, &s)) ? 1 : 0;
  const double elapsed = now_ms() - start;
  if (accepted_count != kRounds) std::fprintf(stderr, "bench body refused\n");
  // Milliseconds for all rounds to microseconds for one: 400 ms over 200,000 rounds is 2 us.
  return elapsed * 1e3 / kRounds;
}

// Each client is a thread of this program.
constexpr int64_t kMaxClients = 4096;

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::vector<int64_t> clients_list = {1, 16, 64};
  std::vector<Backend> backends = {Backend::sqlite, Backend::postgresql};
  const BenchOption options[] = {
      decimal_option("--seconds", &seconds, 0.1, 3600, "S", "seconds per round (default 5)"),
      integers_option("--clients", &clients_list, 1, kMaxClients, "N,N,...",
                      "client counts, one round each (default 1,16,64)"),
      backends_option("--backends", &backends,
                      "the databases, one server on each (default sqlite,postgresql)"),
      flag_option("--plain", &g_plain, "plain HTTP: what the server does besides TLS"),
      text_option("--request-log", &g_request_log, "off|FILE",
                  "the server's request log (default: a file in the run's folder)"),
  };
  read_bench_options_or_exit(argc, argv, "sarvolin-server-bench",
                             "Accepted uploads per second of the real server, one new connection "
                             "per upload.",
                             options);
  // A write to a connection the server has closed then fails with an error and counts as a failed
  // upload, instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  char tls_template[] = "/tmp/sv_server_bench_XXXXXX";
  // mkdtemp replaces the X's in tls_template itself, so from here on the array holds the real
  // folder's name, used for the request log and the removal at the end.
  const std::string tls_dir = std::string(mkdtemp(tls_template)) + "/tls";
  if (g_request_log.empty()) g_request_log = std::string(tls_template) + "/requests.log";
  std::string error;
  if (!ensure_dev_tls(tls_dir, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, dev_tls_files(tls_dir).ca_cert.c_str(), nullptr);
  // A TLS client does not by default fail the handshake over a bad certificate. With this it does,
  // so the development CA loaded above must have signed the server's.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

  std::printf("parse + validate one body: %.2f us\n", parse_microseconds());
  std::printf("%s; one new connection per upload\n", g_plain ? "plain HTTP" : "TLS (ECDSA P-256)");
  std::printf("%-10s %7s %9s %9s %9s %7s %13s %8s %12s\n", "database", "clients", "uploads/s",
              "p50 ms", "p99 ms", "failed", "handshake p50", "rest p50", "server cpu/up");
  for (const Backend backend : backends) {
    const char* backend_text = backend_name(backend);
    std::string why_not;
    const std::string target = fresh_database(backend, &why_not);
    if (target.empty()) {
      std::printf("%-10s skipped: %s\n", backend_text, why_not.c_str());
      continue;
    }
    const Server server = start_server(SV_SERVER_BINARY, target, tls_dir);
    // Taken once the server is listening, so what it has set up by then is not charged to the
    // uploads.
    const long long empty_bytes = database_bytes(target);
    std::atomic<uint64_t> counter{0};
    long stored = 0;
    for (const int64_t count : clients_list) {
      const int clients = static_cast<int>(count);
      // The difference around the round is the server's processor time for it, failed uploads
      // included: 900 ms over 3,000 accepted prints as 0.300 ms each.
      const double cpu_before = process_cpu_ms(server.pid);
      const RoundResult r = run_round(context, server.port, clients, seconds, &counter);
      const double server_cpu = process_cpu_ms(server.pid) - cpu_before;
      stored += r.accepted;
      std::vector<double> totals, handshakes, rests;
      for (const Sample& s : r.samples) {
        totals.push_back(s.total_ms);
        handshakes.push_back(s.handshake_ms);
        // Subtracted per upload, before sorting. The three lists are then sorted separately, so
        // the two medians need not add up to the p50 of the total.
        rests.push_back(s.total_ms - s.handshake_ms);
      }
      for (std::vector<double>* samples : {&totals, &handshakes, &rests})
        std::sort(samples->begin(), samples->end());
      std::printf("%-10s %7d %9.0f %9.2f %9.2f %7ld %13.2f %8.2f %9.3f ms\n",
                  backend_text, clients, static_cast<double>(r.accepted) / r.seconds,
                  median(totals), percentile(totals, 99), r.failed, median(handshakes),
                  median(rests),
                  r.accepted > 0 ? server_cpu / static_cast<double>(r.accepted) : 0.0);
      std::fflush(stdout);
    }
    // Must come before stop_server, while the process still has its /proc entry. The peak covers
    // all rounds on this database.
    const long rss = peak_rss_kb(server.pid);
    stop_server(server);
    const long long bytes = database_bytes(target) - empty_bytes;
    // Scaled to 100,000 results: 50,000,000 bytes for 200,000 stored is 25.0 MB. With nothing
    // stored it prints 0.0 rather than dividing by zero.
    std::printf("%-10s server peak RSS %ld KiB; %ld results stored, database +%lld bytes, "
                "%.1f MB per 100,000 results\n",
                backend_text, rss, stored, bytes,
                stored > 0 ? static_cast<double>(bytes) * 100000.0 / static_cast<double>(stored) / 1e6
                           : 0.0);
  }
  SSL_CTX_free(context);
  // Takes the certificates, the servers' secret files and the default request log with it; a log
  // named by --request-log elsewhere stays.
  std::filesystem::remove_all(std::string(tls_template));
  return 0;
}
