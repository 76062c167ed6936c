// The real sarvolin-server under a connection-holding attack on loopback:
// 2,000 connections held at once, a third idle TCP, a third idle after the
// TLS handshake and a third sending their head a byte every 3 s, reopened
// as the server closes them; first from 100 source addresses (127.0.10.x),
// then from one (127.0.20.1), where all past the per-address cap should be
// refused at once. Meanwhile a normal client (127.0.0.1) uploads five times
// a second over TLS: every upload should get 201 quickly. Last, the
// server's resident memory holding 10,000 idle connections past the TLS
// handshake, per connection.
//
//   sarvolin-server-attack-bench [--seconds 20] [--held 2000] [--idle 10000]
//                                [--server BINARY]   (default: this build's)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "stats.h"
#include "tls.h"

namespace {

constexpr int kSlowByteEveryMs = 3000;
constexpr int kNormalEveryMs = 200;  // five uploads a second
constexpr int kReopenAfterMs = 1000;  // a closed slot is opened again after this
constexpr int kRefusedWithinMs = 100;  // "at once"
constexpr int kIoGuardSeconds = 10;
constexpr int kAttackSetUpMs = 5000;
constexpr int kCheckEveryMs = 50;  // the attacker's look at its connections
// Each connection is a socket of this program, within its open-file limit.
constexpr int64_t kMaxConnections = 1'000'000;

struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Starts the server in a child process and learns its port from its log, looked at every 50 ms for
// up to 10 s. A port still 0 on return means that it did not start. No other thread runs at the
// fork, since each scenario joins its threads before it returns.
Server start_server(const std::string& binary, const std::string& dir, const DevTlsFiles& tls,
                    const std::string& name) {
  Server server;
  const std::string log = dir + "/" + name + ".log";
  server.pid = fork();
  if (server.pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    const std::string db = dir + "/" + name + ".db";
    const std::string secret = dir + "/" + name + ".secret";
    // Port 0 lets the kernel choose a free one. The huge rate keeps the request limit out of the
    // measurement, while the cap per address is left at the server's own setting because the
    // one-address scenario depends on it.
    execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--database", db.c_str(),
          "--secret-file", secret.c_str(), "--cert", tls.cert.c_str(), "--key", tls.key.c_str(),
          "--rate", "1000000000", nullptr);
    // Reached only if execl fails. _exit leaves without flushing the stdio buffers copied from the
    // parent, which would print its pending output twice.
    _exit(127);
  }
  for (int i = 0; i < 200 && server.port == 0; ++i) {
    sleep_ms(50);
    const std::string text = file_text(log);
    const std::size_t at = text.find("listening on https://127.0.0.1:");
    // 31 is the length of the text searched for, so atoi starts at the port's first digit.
    if (at != std::string::npos) server.port = std::atoi(text.c_str() + at + 31);
  }
  return server;
}

// Gives the server 30 s to end by itself, then kills it; both ways reap the child. Its /proc entry
// is gone afterwards, so callers read CPU time and memory first.
void stop_server(const Server& server) {
  kill(server.pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(server.pid, nullptr, WNOHANG) == server.pid) return;
    sleep_ms(100);
  }
  kill(server.pid, SIGKILL);
  waitpid(server.pid, nullptr, 0);
}

int connect_from(const std::string& source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  // Set after connect, so these limits bound each later send and receive, including those inside
  // the TLS handshake.
  timeval guard = {kIoGuardSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  const int one = 1;
  // Without this, Nagle's algorithm could hold back small writes such as the slow head's single
  // bytes.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Returns null when the handshake fails, a certificate the context rejects included. The
// descriptor stays the caller's in both cases: SSL_set_fd does not hand over ownership, so
// SSL_free leaves it open.
SSL* handshake(SSL_CTX* context, int fd) {
  SSL* ssl = SSL_new(context);
  static char kName[] = "localhost";
  // The call behind the SSL_set_tlsext_host_name macro; it takes a void*, hence the array that is
  // not const.
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, kName);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) return ssl;
  SSL_free(ssl);
  return nullptr;
}

// make_slots casts i % 3 to this type, so the values must stay 0 to 2; adding a kind means
// changing that divisor.
enum class Kind { idle_tcp, idle_tls, slow_head };

// One attacking connection, reused each time it is reopened. An fd of -1 marks it closed, and ssl
// is null for idle TCP. Copies share the same raw handles, so only one copy may be closed.
struct Slot {
  Kind kind = Kind::idle_tcp;
  std::string source;
  int fd = -1;
  SSL* ssl = nullptr;
  double opened_ms = -1e9;
  std::size_t sent = 0;
  double next_byte_ms = 0;
};

// Written by the attacker's thread alone and read after it is joined, so plain numbers do. A TLS
// handshake that fails after more than kRefusedWithinMs adds to neither the refusals nor the later
// closes, but still counts towards the slowest time.
struct AttackCounts {
  long opened = 0;
  long refused_at_once = 0;  // closed by the server within kRefusedWithinMs
  long closed_later = 0;     // held, then closed by the server's deadlines
  double slowest_tls_refusal_ms = 0;  // connect to the failed handshake, measured exactly
};

// Can be called on a slot already closed, as SSL_free accepts null. It leaves opened_ms alone,
// which the reopening delay is counted from.
void close_slot(Slot* s) {
  SSL_free(s->ssl);
  s->ssl = nullptr;
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}

// The blank line that ends a request head is left out on purpose: even with every byte sent, the
// server is still waiting for more.
const std::string kSlowHead = "POST /api/v1/submissions HTTP/1.1\r\nHost: localhost\r\n";

void open_slot(Slot* s, SSL_CTX* context, int port, AttackCounts* counts) {
  const double start = now_ms();
  // Set before connecting, so that a failed attempt also waits kReopenAfterMs before the next one.
  s->opened_ms = start;
  s->sent = 0;
  s->next_byte_ms = start + kSlowByteEveryMs;
  s->fd = connect_from(s->source, port);
  if (s->fd < 0) return;
  ++counts->opened;
  if (s->kind != Kind::idle_tcp) {
    s->ssl = handshake(context, s->fd);
    if (s->ssl == nullptr) {
      // Closed before or during the handshake: a refusal, if it came at once.
      const double took = now_ms() - start;
      if (took <= kRefusedWithinMs) ++counts->refused_at_once;
      counts->slowest_tls_refusal_ms = std::max(counts->slowest_tls_refusal_ms, took);
      close_slot(s);
    }
  }
}

// Server-closed slots are found by poll; an idle TCP slot the server closed
// within kRefusedWithinMs of the connect was refused at once.
void check_slots(std::vector<Slot>* slots, AttackCounts* counts) {
  // The two lists run in parallel: closed slots are skipped, so an index into the poll entries is
  // not an index into the slots.
  std::vector<pollfd> entries;
  std::vector<Slot*> owners;
  for (Slot& s : *slots) {
    if (s.fd < 0) continue;
    entries.push_back({s.fd, POLLIN, 0});
    owners.push_back(&s);
  }
  if (entries.empty() || poll(entries.data(), entries.size(), 0) <= 0) return;
  const double now = now_ms();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revents == 0) continue;
    Slot* s = owners[i];
    // An idle TCP slot seen closed after 130 ms counts as refused, one after 400 ms as closed
    // later. TLS slots found here had finished their handshake, so they always count as closed
    // later.
    const double held = now - s->opened_ms;
    // Seen by a poll every few tens of milliseconds, so only counted.
    if (s->kind == Kind::idle_tcp && held <= kRefusedWithinMs + kCheckEveryMs) {
      ++counts->refused_at_once;
    } else {
      ++counts->closed_later;
    }
    close_slot(s);
  }
}

// Body of the attacker's thread. It opens all slots one after another, reports them standing, then
// about every 50 ms drops closed slots, reopens those due, sends the slow bytes due and publishes
// the number held. At the end it closes everything.
void run_attack(std::vector<Slot>* slots, SSL_CTX* context, int port, double end_ms,
                AttackCounts* counts, std::atomic<int>* held, std::atomic<bool>* standing) {
  for (Slot& s : *slots) open_slot(&s, context, port, counts);
  *standing = true;
  while (now_ms() < end_ms) {
    check_slots(slots, counts);
    // Taken once for the whole pass: a slot reopened below has a later opened_ms, so in this pass
    // it is neither due a byte nor counted as held.
    const double now = now_ms();
    int open_now = 0;
    for (Slot& s : *slots) {
      if (s.fd < 0 && now - s.opened_ms >= kReopenAfterMs) open_slot(&s, context, port, counts);
      if (s.fd >= 0 && s.kind == Kind::slow_head && now >= s.next_byte_ms &&
          s.sent < kSlowHead.size()) {
        // The position advances whatever SSL_write returns; a connection the server has ended is
        // picked up by check_slots. After the last byte the slot just stays silent.
        SSL_write(s.ssl, &kSlowHead[s.sent++], 1);
        s.next_byte_ms = now + kSlowByteEveryMs;
      }
      // Held: open for longer than any refusal takes to be seen.
      if (s.fd >= 0 && now - s.opened_ms > kRefusedWithinMs + kCheckEveryMs) ++open_now;
    }
    held->store(open_now);
    sleep_ms(kCheckEveryMs);
  }
  for (Slot& s : *slots) close_slot(&s);
}

// The two lists get one entry per upload, failed ones included, so created + other equals their
// length.
struct Normal {
  std::vector<double> latency_ms;
  long created = 0;
  long other = 0;
  std::vector<double> held_at_upload;
};

// One upload on a new TLS connection; the status, 0 if none came.
int upload_once(SSL_CTX* context, int port, const std::string& request) {
  const int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return 0;
  SSL* ssl = handshake(context, fd);
  char answer[1024] = "";
  int got = 0;
  if (ssl != nullptr && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    int n = 0;
    while ((n = SSL_read(ssl, answer + got, static_cast<int>(sizeof answer) - got - 1)) > 0)
      got += n;
  }
  answer[got] = '\0';
  SSL_free(ssl);
  close(fd);
  return std::strncmp(answer, "HTTP/1.1 ", 9) == 0 ? std::atoi(answer + 9) : 0;
}

void run_normal(SSL_CTX* context, int port, double start_ms, double end_ms, uint64_t* counter,
                Normal* normal, const std::atomic<int>* held) {
  double next = start_ms;
  while (next < end_ms) {
    // Returns at once when the upload is already due. Start times follow a fixed schedule: if one
    // takes 500 ms, the two due at 200 and 400 ms follow without a pause. Latency runs from the
    // actual start, not from the due time.
    sleep_ms(next - now_ms());
    const double start = now_ms();
    const int status = upload_once(context, port, bench_upload_request((*counter)++));
    normal->latency_ms.push_back(now_ms() - start);
    normal->held_at_upload.push_back(held->load());
    if (status == 201) ++normal->created;
    else ++normal->other;
    next += kNormalEveryMs;
  }
}

std::vector<Slot> make_slots(int count, int addresses, int block) {
  std::vector<Slot> slots(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Slot& s = slots[static_cast<std::size_t>(i)];
    s.kind = static_cast<Kind>(i % 3);
    s.source = "127.0." + std::to_string(block) + "." + std::to_string(1 + i % addresses);
  }
  return slots;
}

void attack_scenario(const char* title, int addresses, int block, int held_target, double seconds,
                     const std::string& binary, const std::string& dir, const DevTlsFiles& tls,
                     SSL_CTX* context) {
  const Server server = start_server(binary, dir, tls, "attack" + std::to_string(block));
  if (server.port == 0) {
    std::printf("%s: the server did not start\n", title);
    return;
  }
  std::vector<Slot> slots = make_slots(held_target, addresses, block);
  AttackCounts counts;
  Normal normal;
  std::atomic<int> held{0};
  std::atomic<bool> standing{false};
  uint64_t counter = static_cast<uint64_t>(block) * 1000000;
  const double cpu_before = process_cpu_ms(server.pid);
  const double start = now_ms();
  const double end = start + seconds * 1e3;
  std::thread attacker(run_attack, &slots, context, server.port, end, &counts, &held,
                       &standing);
  // The normal client starts once every attacking connection was tried,
  // or after a few seconds against a server too slow to let them all in.
  while (!standing.load() && now_ms() < start + kAttackSetUpMs) sleep_ms(50);
  const double normal_start = now_ms();
  run_normal(context, server.port, normal_start, end, &counter, &normal, &held);
  attacker.join();
  const double cpu_used = process_cpu_ms(server.pid) - cpu_before;
  const long rss = status_kib(server.pid, "VmHWM:");
  stop_server(server);
  std::sort(normal.latency_ms.begin(), normal.latency_ms.end());
  double held_sum = 0;
  for (double h : normal.held_at_upload) held_sum += h;
  const double held_mean =
      normal.held_at_upload.empty() ? 0 : held_sum / static_cast<double>(normal.held_at_upload.size());
  std::printf("%s\n", title);
  std::printf("  attack: %ld connections opened, %.0f held on average while the client ran, "
              "%ld refused at once (a refused TLS handshake failed within %.1f ms at most), "
              "%ld closed by the deadlines\n",
              counts.opened, held_mean, counts.refused_at_once, counts.slowest_tls_refusal_ms,
              counts.closed_later);
  std::printf("  normal client: %zu uploads over %.1f s, %ld x 201, %ld other; "
              "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              normal.latency_ms.size(), (end - normal_start) / 1e3, normal.created, normal.other,
              median(normal.latency_ms), percentile(normal.latency_ms, 99),
              percentile(normal.latency_ms, 100));
  std::printf("  server: %.2f s of CPU over %.1f s, peak RSS %ld KiB\n", cpu_used / 1e3,
              seconds, rss);
  std::fflush(stdout);
}

// 10,000 idle connections past the TLS handshake, opened by several
// threads within the server's silence limit, against its memory before.
void memory_scenario(int count, const std::string& binary, const std::string& dir,
                     const DevTlsFiles& tls, SSL_CTX* context) {
  const Server server = start_server(binary, dir, tls, "memory");
  if (server.port == 0) {
    std::printf("memory: the server did not start\n");
    return;
  }
  uint64_t counter = 0;
  // Warm-up uploads, so that memory the server takes for its first requests is already in the
  // figure read before the connections open.
  for (int i = 0; i < 50; ++i) upload_once(context, server.port, bench_upload_request(counter++));
  sleep_ms(200);
  const long rss_before = status_kib(server.pid, "VmRSS:");
  constexpr int kThreads = 32;
  constexpr int kAddresses = 250;
  // Sized before the threads start and never resized; each thread appends only to its own part, so
  // no lock is needed.
  std::vector<std::vector<Slot>> parts(kThreads);
  std::vector<std::thread> openers;
  std::atomic<long> made{0};
  const double start = now_ms();
  for (int t = 0; t < kThreads; ++t)
    openers.emplace_back([&, t] {
      // Thread t takes t, t + 32, t + 64 and so on. The addresses follow the overall index, so
      // 10,000 connections make 40 from each of the 250.
      for (int i = t; i < count; i += kThreads) {
        Slot s;
        s.kind = Kind::idle_tls;
        s.source = "127.0.30." + std::to_string(1 + i % kAddresses);
        s.fd = connect_from(s.source, server.port);
        if (s.fd >= 0) s.ssl = handshake(context, s.fd);
        if (s.ssl != nullptr) ++made;
        // Failed attempts are kept too, so that the clean-up below closes a socket whose handshake
        // failed.
        parts[static_cast<std::size_t>(t)].push_back(s);
      }
    });
  for (std::thread& t : openers) t.join();
  const double took = now_ms() - start;
  // Read at once: the first connections near the server's silence limit.
  const long rss_held = status_kib(server.pid, "VmRSS:");
  long still_open = 0;
  for (std::vector<Slot>& part : parts)
    for (Slot& s : part) {
      pollfd entry = {s.fd, POLLIN, 0};
      // A poll result of 0 means no data, hang-up or error, which is taken as still open.
      if (s.ssl != nullptr && poll(&entry, 1, 0) == 0) ++still_open;
    }
  for (std::vector<Slot>& part : parts)
    for (Slot& s : part) close_slot(&s);
  stop_server(server);
  // The growth is divided by the connections still open, not by those made: 60,000 KiB more over
  // 10,000 open gives 6.0 KiB each.
  std::printf("memory: %ld idle TLS connections opened in %.1f s, %ld still held; server RSS "
              "%ld KiB before, %ld KiB holding them: %.1f KiB per connection\n",
              made.load(), took / 1e3, still_open, rss_before, rss_held,
              still_open > 0
                  ? static_cast<double>(rss_held - rss_before) / static_cast<double>(still_open)
                  : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int64_t held = 2000;
  int64_t idle = 10000;
  std::string binary = SV_SERVER_BINARY;
  const BenchOption options[] = {
      decimal_option("--seconds", &seconds, 1, 3600, "S", "seconds per attack (default 20)"),
      integer_option("--held", &held, 1, kMaxConnections, "N",
                     "connections the attacker holds (default 2000)"),
      integer_option("--idle", &idle, 0, kMaxConnections, "N",
                     "idle TLS connections for the memory figure, 0 for none (default 10000)"),
      text_option("--server", &binary, "BINARY", "the server to attack (default this build's)"),
  };
  read_bench_options_or_exit(argc, argv, "sarvolin-server-attack-bench",
                             "The real server under a connection-holding attack, beside a normal "
                             "client.",
                             options);
  signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/sv_attack_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::string error;
  if (!ensure_dev_tls(dir + "/tls", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const DevTlsFiles tls = dev_tls_files(dir + "/tls");
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, tls.ca_cert.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Within int: the table bounds both.
  const int held_slots = static_cast<int>(held);
  const int idle_slots = static_cast<int>(idle);
  std::printf("server %s; %d connections held (idle TCP, idle TLS, a head byte every %d s), "
              "a normal upload every %d ms, %.0f s each\n",
              binary.c_str(), held_slots, kSlowByteEveryMs / 1000, kNormalEveryMs, seconds);
  attack_scenario("from 100 addresses", 100, 10, held_slots, seconds, binary, dir, tls, context);
  attack_scenario("from one address", 1, 20, held_slots, seconds, binary, dir, tls, context);
  if (idle_slots > 0) memory_scenario(idle_slots, binary, dir, tls, context);
  SSL_CTX_free(context);
  std::filesystem::remove_all(dir);
  return 0;
}
