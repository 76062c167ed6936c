// Connections. Each accepted socket is non-blocking and served start to end
// by one worker thread, which waits on it with poll against the
// connection's deadlines (see connection_limits.h): a client that trickles bytes holds
// its worker no longer than the request limit, and the number of accepted
// connections never passes --max-connections, since the accept loop stops
// taking new ones at the cap and leaves them in the kernel's queue.

#include "serve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "client_address.h"
#include "http.h"

namespace {

constexpr int kListenBacklog = 1024;
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kHousekeepingMs = 10 * 60 * 1000;
constexpr int64_t kPurgeEveryMs = 60 * 60 * 1000;
// After an answer sent before the request was read whole, the rest is read
// and dropped for a moment, so that closing does not reset the connection
// and destroy the answer before the client has read it.
constexpr int kLingerMs = 500;
constexpr std::size_t kLingerBytes = 65536;

int64_t clock_ms(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One connection's transport: TLS when `ssl` is set, the bare socket
// otherwise. Reads and writes answer >0 (bytes), 0 (closed or failed) or
// -1 (would block: wait for `*events`).
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string peer;
  int64_t accepted_ms = 0;
  int64_t last_progress_ms = 0;
};

int tls_retry(SSL* ssl, int result, short* events) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: *events = POLLIN; return -1;
    case SSL_ERROR_WANT_WRITE: *events = POLLOUT; return -1;
    default: return 0;
  }
}

int transport_read(Connection* c, char* buffer, int size, short* events) {
  if (c->ssl != nullptr) {
    const int got = SSL_read(c->ssl, buffer, size);
    return got > 0 ? got : tls_retry(c->ssl, got, events);
  }
  const ssize_t got = recv(c->fd, buffer, static_cast<std::size_t>(size), 0);
  if (got > 0) return static_cast<int>(got);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    *events = POLLIN;
    return -1;
  }
  return 0;
}

int transport_write(Connection* c, const char* bytes, int size, short* events) {
  if (c->ssl != nullptr) {
    const int wrote = SSL_write(c->ssl, bytes, size);
    return wrote > 0 ? wrote : tls_retry(c->ssl, wrote, events);
  }
  const ssize_t wrote = send(c->fd, bytes, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (wrote > 0) return static_cast<int>(wrote);
  if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    *events = POLLOUT;
    return -1;
  }
  return 0;
}

// Waits for the socket within the request's deadlines; false once they pass.
bool wait_for_client(Connection* c, const ConnectionLimits& limits, short events) {
  for (;;) {
    const int64_t now = monotonic_ms();
    const int budget = wait_budget_ms(limits, c->accepted_ms, c->last_progress_ms, now);
    if (budget == 0) return false;
    pollfd entry = {c->fd, events, 0};
    const int ready = poll(&entry, 1, budget);
    if (ready > 0) {
      c->last_progress_ms = monotonic_ms();
      return true;
    }
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool wait_until(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd entry = {fd, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The client's last handshake message is answered by nothing (no session
// tickets are sent), so its ACK would wait for the kernel's delayed-ACK
// timer; a client that leaves Nagle's algorithm on (the benchmark does)
// holds its request back until then, some 40 ms. Asking for a quick ACK
// sends the pending one at once.
void acknowledge_now(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool tls_handshake(Connection* c, const ConnectionLimits& limits) {
  for (;;) {
    const int result = SSL_accept(c->ssl);
    if (result == 1) {
      acknowledge_now(c->fd);
      return true;
    }
    short events = 0;
    if (tls_retry(c->ssl, result, &events) == 0) return false;
    if (!wait_for_client(c, limits, events)) return false;
  }
}

enum class ReadOutcome { whole, closed, timed_out, answer_now };

// Reads the head and then Content-Length bytes of body. A head that cannot
// be served gets its answer in `early` (answer_now) without its body read.
ReadOutcome read_request(Connection* c, const ConnectionLimits& limits, HttpRequest* request,
                         HttpAnswer* early) {
  std::string bytes;
  std::size_t head_length = 0;
  bool have_head = false;
  char chunk[4096];
  for (;;) {
    if (!have_head) {
      switch (parse_head(bytes, request, &head_length)) {
        case HeadStatus::incomplete:
          break;
        case HeadStatus::malformed:
          *early = error_answer(400, "request", "not a valid HTTP/1.1 request");
          return ReadOutcome::answer_now;
        case HeadStatus::too_large:
          *early = error_answer(431, "request", "request head too large");
          return ReadOutcome::answer_now;
        case HeadStatus::complete:
          have_head = true;
          if (request->chunked) {
            *early = error_answer(411, "request", "send the body with a Content-Length");
            return ReadOutcome::answer_now;
          }
          if (request->content_length > kMaxBodyBytes) {
            *early = error_answer(413, "body", "larger than 4096 bytes");
            return ReadOutcome::answer_now;
          }
          break;
      }
    }
    if (have_head && bytes.size() >= head_length + request->content_length) {
      request->body = bytes.substr(head_length, request->content_length);
      return ReadOutcome::whole;
    }
    short events = POLLIN;
    const int got = transport_read(c, chunk, sizeof chunk, &events);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
      c->last_progress_ms = monotonic_ms();
    } else if (got == 0) {
      return ReadOutcome::closed;
    } else if (!wait_for_client(c, limits, events)) {
      return ReadOutcome::timed_out;
    }
  }
}

// The whole answer, written as one piece (one TLS record for a small one).
bool write_answer(Connection* c, const std::string& bytes, const ConnectionLimits& limits) {
  const int64_t deadline = monotonic_ms() + limits.answer_ms;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    short events = POLLOUT;
    const int wrote = transport_write(c, bytes.data() + sent,
                                      static_cast<int>(bytes.size() - sent), &events);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
    } else if (wrote == 0 || !wait_until(c->fd, events, deadline)) {
      return false;
    }
  }
  return true;
}

void linger_and_drop(int fd) {
  shutdown(fd, SHUT_WR);
  const int64_t deadline = monotonic_ms() + kLingerMs;
  std::size_t dropped = 0;
  char sink[4096];
  while (dropped < kLingerBytes && wait_until(fd, POLLIN, deadline)) {
    const ssize_t got = recv(fd, sink, sizeof sink, 0);
    if (got <= 0) break;
    dropped += static_cast<std::size_t>(got);
  }
}

std::string peer_text(int fd) {
  sockaddr_storage address;
  socklen_t size = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "unknown";
  return socket_address_text(address);
}

void serve_connection(const ServeConfig& config, Connection* c) {
  c->peer = peer_text(c->fd);
  if (config.tls != nullptr) {
    c->ssl = SSL_new(config.tls);
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd) != 1 || !tls_handshake(c, config.limits))
      return;
  }
  HttpRequest request;
  HttpAnswer answer;
  const ReadOutcome outcome = read_request(c, config.limits, &request, &answer);
  if (outcome == ReadOutcome::closed) return;
  if (outcome == ReadOutcome::timed_out)
    answer = error_answer(408, "request", "the request did not arrive in time");
  else if (outcome == ReadOutcome::whole)
    answer = handle_request(config.app, request, c->peer, wall_clock_ms());
  const bool head_only = outcome == ReadOutcome::whole && request.method == "HEAD";
  if (!write_answer(c, format_answer(answer, head_only), config.limits)) return;
  if (c->ssl != nullptr) SSL_shutdown(c->ssl);  // our closing notice, not awaited
  if (outcome != ReadOutcome::whole) linger_and_drop(c->fd);
}

void finish_connection(Connection* c) {
  SSL_free(c->ssl);
  close(c->fd);
  ERR_clear_error();  // the queue is per thread; the next connection starts clean
}

// The accept loop's shared state with the workers.
struct Pool {
  const ServeConfig* config = nullptr;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Connection> queue;
  int open_connections = 0;  // queued or being served
  int idle_workers = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
  int slot_event = -1;  // eventfd: a connection ended while the pool was full
};

void worker_loop(Pool* pool) {
  std::unique_lock<std::mutex> lock(pool->mutex);
  for (;;) {
    ++pool->idle_workers;
    pool->work.wait(lock, [&] { return !pool->queue.empty() || pool->stopping; });
    --pool->idle_workers;
    if (pool->queue.empty()) return;  // stopping, and nothing left to serve
    Connection c = pool->queue.front();
    pool->queue.pop_front();
    lock.unlock();
    serve_connection(*pool->config, &c);
    finish_connection(&c);
    lock.lock();
    const bool was_full = pool->open_connections == pool->config->max_connections;
    --pool->open_connections;
    if (was_full) {
      const uint64_t one = 1;
      if (write(pool->slot_event, &one, sizeof one) < 0) {
        // The counter cannot overflow in practice; the accept loop also
        // re-checks the count whenever it wakes.
      }
    }
  }
}

// Hands an accepted socket to an idle worker, starting one when none is.
void dispatch(Pool* pool, int fd) {
  Connection c;
  c.fd = fd;
  c.accepted_ms = monotonic_ms();
  c.last_progress_ms = c.accepted_ms;
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->queue.push_back(c);
  ++pool->open_connections;
  if (pool->idle_workers < static_cast<int>(pool->queue.size())) {
    try {
      pool->workers.emplace_back(worker_loop, pool);
    } catch (const std::system_error&) {
      // No new thread now: the workers there are take the connection in
      // turn. With none at all it cannot be served, so it is closed.
      if (pool->workers.empty()) {
        pool->queue.pop_back();
        --pool->open_connections;
        close(fd);
        std::fprintf(stderr, "sarvolin-server: cannot start a worker thread\n");
      }
    }
  }
  pool->work.notify_one();
}

bool pool_is_full(Pool* pool) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  return pool->open_connections >= pool->config->max_connections;
}

void accept_ready(Pool* pool, int listen_fd) {
  while (!pool_is_full(pool)) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    dispatch(pool, fd);
  }
}

int stop_signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// Address purges and forgetting full rate buckets, now and then.
struct Housekeeping {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
};

void purge_or_complain(const ServeConfig* config) {
  if (!purge_old_addresses(config->app, config->keep_address_days, wall_clock_ms()))
    std::fprintf(stderr, "sarvolin-server: purging old address hashes failed\n");
}

void housekeeping_loop(const ServeConfig* config, Housekeeping* keeper) {
  // The start's purge runs here, beside the first requests: a database
  // with many rows due (a server that was down for long, a shorter
  // --keep-addresses) takes a while to purge, even in chunks, and the
  // start does not wait for it. A stop waits for its end.
  purge_or_complain(config);
  int64_t last_purge = monotonic_ms();
  std::unique_lock<std::mutex> lock(keeper->mutex);
  while (!keeper->wake.wait_for(lock, std::chrono::milliseconds(kHousekeepingMs),
                                [&] { return keeper->stopping; })) {
    rate_forget_full(&config->app->limiter, wall_clock_ms());
    if (monotonic_ms() - last_purge >= kPurgeEveryMs) {
      purge_or_complain(config);
      last_purge = monotonic_ms();
    }
  }
}

}  // namespace

int64_t wall_clock_ms() { return clock_ms(CLOCK_REALTIME); }
int64_t monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }

bool purge_old_addresses(App* app, int64_t keep_days, int64_t now_ms) {
  return app->db.ops->purge_addresses(app->db.store, now_ms - keep_days * kMsPerDay);
}

int open_listener(const std::string& host, int port, std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    *error = "cannot listen on " + where + ": " + gai_strerror(status);
    return -1;
  }
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        found->ai_protocol);
  const int one = 1;
  int saved = 0;
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, kListenBacklog) == 0;
  if (!ok) saved = errno;
  freeaddrinfo(found);
  if (ok) return fd;
  if (fd >= 0) close(fd);
  *error = "cannot listen on " + where + ": " + std::strerror(saved);
  if (saved == EACCES && port < 1024)
    *error += " (ports below 1024 need root or CAP_NET_BIND_SERVICE; "
              "or choose another, e.g. --listen 0.0.0.0:8443)";
  return -1;
}

int bound_port(int listen_fd) {
  sockaddr_storage address;
  socklen_t size = sizeof address;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

void serve(const ServeConfig& config, int listen_fd) {
  Pool pool;
  pool.config = &config;
  pool.slot_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int signal_fd = stop_signal_fd();
  Housekeeping keeper;
  std::thread housekeeper(housekeeping_loop, &config, &keeper);

  for (;;) {
    const bool full = pool_is_full(&pool);
    pollfd entries[3] = {{signal_fd, POLLIN, 0}, {pool.slot_event, POLLIN, 0},
                         {full ? -1 : listen_fd, POLLIN, 0}};
    if (poll(entries, 3, -1) < 0 && errno != EINTR) break;
    if (entries[0].revents != 0) break;
    if (entries[1].revents != 0) {
      uint64_t count = 0;
      if (read(pool.slot_event, &count, sizeof count) < 0) {
        // Nothing to take: another wake-up already did.
      }
    }
    if (entries[2].revents != 0) accept_ready(&pool, listen_fd);
  }

  // Stop: no new connections; every accepted one is served to its end.
  close(listen_fd);
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.stopping = true;
  }
  pool.work.notify_all();
  for (std::thread& worker : pool.workers) worker.join();
  {
    std::lock_guard<std::mutex> lock(keeper.mutex);
    keeper.stopping = true;
  }
  keeper.wake.notify_all();
  housekeeper.join();
  close(signal_fd);
  close(pool.slot_event);
}
