// Serving: a few event loops take and hold the connections (see
// event_loop.h), a small fixed pool of handler threads runs the requests
// whose route runs on a handler (routes.h; uploads go to the store's
// writer instead), the health probe asks the database now and then, and
// the main thread waits for the signals (signals.h).
// A stop takes the listener away from every loop, lets each finish the
// connections it holds (their deadlines, and the stop's own, bound how
// long that takes) and take back the work it handed out, then stops the
// handlers, the probe and the housekeeping: all within the stop's bound,
// which its guard keeps whatever the database does.

#include "serve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "handler_pool.h"
#include "health.h"
#include "log.h"
#include "metrics.h"
#include "signals.h"

namespace {

// The kernel caps it at net.core.somaxconn; a burst of arrivals waits here
// for the loops rather than being refused.
constexpr int kListenBacklog = 4096;
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kHousekeepingMs = 10 * 60 * 1000;
constexpr int64_t kPurgeEveryMs = 60 * 60 * 1000;
// The loops do the TLS work, so one per core the process may run on.
constexpr int kMaxEventLoops = 64;
// Handlers read the database and render pages (uploads go from the loops
// to the store's writer directly), each read taking a pooled connection:
// a few per loop keep the reads of many clients going at once.
constexpr int kHandlersPerLoop = 2;
constexpr int kMinHandlers = 8;
constexpr int kMaxHandlers = 64;
// One client address runs at most a few handler jobs at once, and never
// more than a quarter of the handlers: the rest stay for everyone else
// however slow that client's requests are.
constexpr int kJobsPerAddress = 4;
constexpr int kHandlerShare = 4;

FairLimits fair_limits(int handlers) {
  FairLimits limits;
  limits.running_per_address = std::clamp(handlers / kHandlerShare, 1, kJobsPerAddress);
  return limits;
}

int64_t clock_ms(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int server_signal_fd() {
  const sigset_t set = server_signals();
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// Address purges and forgetting full rate buckets, now and then.
struct Housekeeping {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<bool> purge_stop{false};  // set with `stopping`: a purge ends its chunk
};

void purge_or_complain(const ServeConfig* config, Housekeeping* keeper) {
  const StoreStatus purged = purge_old_addresses(config->app, config->keep_address_days,
                                                 wall_clock_ms(), &keeper->purge_stop);
  if (purged.code != StoreCode::ok)
    log_line(LogLevel::error, "purging old address hashes failed: " + purged.cause);
}

void housekeeping_loop(const ServeConfig* config, Housekeeping* keeper) {
  pthread_setname_np(pthread_self(), "sv-housekeeping");
  // The start's purge runs here, beside the first requests: a database
  // with many rows due (a server that was down for long, a shorter
  // --keep-addresses) takes a while to purge, even in chunks, and the
  // start does not wait for it. A stop ends it after the chunk under way;
  // the next start goes on from there.
  purge_or_complain(config, keeper);
  int64_t last_purge = monotonic_ms();
  std::unique_lock<std::mutex> lock(keeper->mutex);
  while (!keeper->wake.wait_for(lock, std::chrono::milliseconds(kHousekeepingMs),
                                [&] { return keeper->stopping; })) {
    rate_forget_full(&config->app->limiter, wall_clock_ms());
    if (monotonic_ms() - last_purge >= kPurgeEveryMs) {
      lock.unlock();
      purge_or_complain(config, keeper);
      lock.lock();
      last_purge = monotonic_ms();
    }
  }
}

}  // namespace

void bound_heap_growth() {
  constexpr int kOwnMappingBytes = 256 * 1024;
  constexpr int kKeptFreeBytes = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
}

int64_t wall_clock_ms() { return clock_ms(CLOCK_REALTIME); }
int64_t monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }

int64_t monotonic_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

StoreStatus purge_old_addresses(App* app, int64_t keep_days, int64_t now_ms,
                                const std::atomic<bool>* stop) {
  return app->db.ops->purge_addresses(app->db.store, now_ms - keep_days * kMsPerDay, stop);
}

namespace {

bool bind_to(int fd, const sockaddr* address, socklen_t size, bool shared) {
  const int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         (!shared || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) &&
         bind(fd, address, size) == 0;
}

int stream_socket(int family) {
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

// The listener opens a group of sockets sharing its port (SO_REUSEPORT),
// so that each event loop accepts from a queue of its own instead of all
// of them taking turns at one socket's lock. A group alone would also let a
// second server started on the same port quietly take a share of the
// connections, so a socket without the option holds the address first:
// it cannot be bound while anyone listens there, and while it stays bound
// (until the group's first socket listens) no one else can take the port.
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
  const int holder = stream_socket(found->ai_family);
  const int fd = stream_socket(found->ai_family);
  sockaddr_storage bound;
  socklen_t bound_size = sizeof bound;
  int saved = 0;
  const bool ok = holder >= 0 && fd >= 0 &&
                  bind_to(holder, found->ai_addr, found->ai_addrlen, false) &&
                  getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0 &&
                  bind_to(fd, reinterpret_cast<const sockaddr*>(&bound), bound_size, true) &&
                  listen(fd, kListenBacklog) == 0;
  if (!ok) saved = errno;
  freeaddrinfo(found);
  if (holder >= 0) close(holder);
  if (ok) return fd;
  if (fd >= 0) close(fd);
  *error = "cannot listen on " + where + ": " + std::strerror(saved);
  if (saved == EACCES && port < 1024)
    *error += " (ports below 1024 need root or CAP_NET_BIND_SERVICE; "
              "or choose another, e.g. --listen 0.0.0.0:8443)";
  return -1;
}

int open_sibling_listener(int listen_fd) {
  sockaddr_storage address;
  socklen_t size = sizeof address;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  const int fd = stream_socket(address.ss_family);
  if (fd < 0) return -1;
  if (bind_to(fd, reinterpret_cast<const sockaddr*>(&address), size, true) &&
      listen(fd, kListenBacklog) == 0)
    return fd;
  close(fd);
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

int fit_connection_cap(int wanted) {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  const int64_t cap = connections_within(wanted, files.rlim_cur);
  if (cap < wanted)
    log_format(LogLevel::warning,
               "serving at most %lld connections, not %d: the limit of %llu open files leaves "
               "no more beside the server's own (raise it with LimitNOFILE= or ulimit -n)",
               static_cast<long long>(cap), wanted,
               static_cast<unsigned long long>(files.rlim_cur));
  return static_cast<int>(cap);
}

bool serve(const ServeConfig& config, int listen_fd) {
  const int signal_fd = server_signal_fd();
  const int signal_fd_errno = errno;
  Housekeeping keeper;
  std::thread housekeeper(housekeeping_loop, &config, &keeper);
  const bool probing = start_health_probe(config.app);
  const int loop_count = std::min(usable_cores(), kMaxEventLoops);
  HandlerPool handlers;
  std::string error;
  Serving serving;
  serving.config = &config;
  serving.max_connections = fit_connection_cap(config.max_connections);
  server_figures().connections_limit = serving.max_connections;
  serving.listen_fd = listen_fd;
  serving.handlers = &handlers;
  std::vector<EventLoop*> loops;
  // Without the signal descriptor no stop could ever be seen.
  if (signal_fd < 0) {
    error = std::string("cannot wait for the stop signals: ") + std::strerror(signal_fd_errno);
  } else if (!probing) {
    error = "cannot start the health probe's thread";
  } else if (const int handler_count =
                 std::clamp(kHandlersPerLoop * loop_count, kMinHandlers, kMaxHandlers);
             start_handler_pool(&handlers, config.app, handler_count,
                                fair_limits(handler_count), &error)) {
    for (int i = 0; i < loop_count; ++i) {
      EventLoop* loop = start_event_loop(&serving, i > 0 ? open_sibling_listener(listen_fd) : -1,
                                         i > 0, &error);
      if (loop == nullptr) break;
      loops.push_back(loop);
    }
  }
  if (loops.empty()) {
    log_line(LogLevel::error, error);
  } else {
    if (static_cast<int>(loops.size()) < loop_count)
      log_format(LogLevel::warning, "serving with %zu event loops, not %d: %s", loops.size(),
                 loop_count, error.c_str());
    wait_for_stop(signal_fd);
  }

  // Stop: the listeners go first (each loop shuts its own), so that no
  // loop takes one more connection (those the kernel queued are refused);
  // the sockets themselves are closed only once no loop can touch them.
  // The guard bounds all of it, and every connection still waiting for
  // its handling is answered by kStopAnswerMs.
  if (!loops.empty()) {
    begin_stop_guard(signal_fd);
    serving.answer_by_ms = monotonic_ms() + kStopAnswerMs;
  } else if (signal_fd >= 0) {
    close(signal_fd);
  }
  stop_step("the connections to be answered and the work they handed out");
  serving.stopping = true;
  shutdown(listen_fd, SHUT_RDWR);
  for (EventLoop* loop : loops) wake_to_stop(loop);
  join_event_loops(&serving, loops);
  close(listen_fd);
  stop_step("the handlers' reads");
  stop_handler_pool(&handlers);
  stop_step("the health probe's query");
  stop_health_probe(config.app);
  stop_step("the address purge's chunk");
  {
    std::lock_guard<std::mutex> lock(keeper.mutex);
    keeper.stopping = true;
  }
  keeper.purge_stop = true;
  keeper.wake.notify_all();
  housekeeper.join();
  return !loops.empty();
}
