// One event loop. Client sockets are registered once, edge-triggered (for
// writing too once a write would block), so a connection waiting for its
// handler or lying idle costs no system call at all; each wake-up runs the connection's
// state machine until the socket would block. The listener is the loop's
// own (one of a group sharing the port), or, failing that, the one shared
// by every loop, level-triggered and exclusive so that one loop wakes per
// arrival; it is taken out of the set while the server is full, while
// descriptors have run out, or once the server stops.

#include "event_loop.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client_address.h"
#include "http.h"
#include "log.h"
#include "tls.h"
#include "transport.h"

namespace {

constexpr int kEventsPerWait = 256;
// Deadlines are seconds long; checking them ten times a second costs a
// walk over the loop's connections and keeps every cut-off within 0.1 s.
constexpr int64_t kTimerPassMs = 100;
// How long the listener rests after accept found no descriptor or memory:
// retrying at once would only fail again, at the price of a whole core.
constexpr int64_t kAcceptBackoffMs = 200;
constexpr int64_t kBackoffNoticeEveryMs = 60000;
constexpr int kReadChunkBytes = 16384;
// After an answer with bytes still coming (an early refusal, or more than
// the request declared), the rest is read and dropped for a moment: closing
// with unread bytes resets the connection, and a reset can destroy the
// answer in flight before the client has read it.
constexpr int64_t kLingerMs = 500;
constexpr std::size_t kLingerBytes = 65536;

// Writes are watched only once one would have blocked: a fresh socket is
// writable at once, and the wake-up that would bring is of no use.
constexpr uint32_t kClientEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kClientEventsWithWrites = kClientEvents | EPOLLOUT;

// `closed`: its socket is shut and its memory waits for the end of the
// wake-up, since an event for it may still be in the batch being handled.
enum class Phase { handshake, reading, handling, writing, draining, closed };

using AddressEntry = std::pair<const std::string, int>;

// What a read step made of the bytes so far.
enum class Verdict { need_more, whole, answer_now };

// Tags told apart from connections in the epoll events.
char listener_tag;
char wake_tag;

}  // namespace

struct Connection {
  Wire wire;
  const Transport* transport = nullptr;
  EventLoop* loop = nullptr;
  std::size_t index = 0;  // in loop->connections
  Phase phase = Phase::handshake;
  AddressEntry* address = nullptr;  // its group's count of open connections
  std::string peer;
  std::string bytes;  // what arrived so far; then the answer being written
  std::size_t sent = 0;
  HttpRequest request;
  std::size_t head_length = 0;
  std::size_t request_end = 0;  // head and body, once the head is known
  bool have_head = false;
  bool whole = false;        // the request was read whole and answered
  bool bytes_after = false;  // more arrived than the request declared
  bool watching_writes = false;
  std::size_t dropped = 0;
  int64_t accepted_ms = 0;
  int64_t last_progress_ms = 0;
  int64_t deadline_ms = 0;  // of the answer's write, then of the drain
};

struct EventLoop {
  Serving* serving = nullptr;
  SSL_CTX* tls = nullptr;  // nullptr: plain HTTP
  OSSL_LIB_CTX* tls_library = nullptr;  // with a context of the loop's own
  int epoll_fd = -1;
  int wake_fd = -1;
  int listen_fd = -1;
  bool owns_listener = false;
  bool listening = false;  // the listener is in the epoll set
  int64_t backoff_until_ms = 0;
  int64_t last_notice_ms = -kBackoffNoticeEveryMs;
  int64_t last_pass_ms = 0;
  std::vector<Connection*> connections;
  std::vector<Connection*> closed;  // freed once the wake-up is over
  std::mutex answers_mutex;
  std::vector<HandlerJob*> answers;
  std::thread thread;
  char chunk[kReadChunkBytes];
};

namespace {

// Slots: the server-wide count is taken before accept, so that the cap is
// never passed even by loops accepting at the same moment.
bool reserve_slot(Serving* s) {
  if (s->open_connections.fetch_add(1) < s->max_connections) return true;
  s->open_connections.fetch_sub(1);
  return false;
}

void release_slot(Serving* s) { s->open_connections.fetch_sub(1); }

AddressEntry* take_address(Serving* s, const std::string& group) {
  std::lock_guard<std::mutex> lock(s->per_address.mutex);
  auto [at, added] = s->per_address.open.try_emplace(group, 0);
  if (at->second >= s->config->max_per_address) return nullptr;
  ++at->second;
  return &*at;
}

void drop_address(Serving* s, AddressEntry* entry) {
  std::lock_guard<std::mutex> lock(s->per_address.mutex);
  if (--entry->second == 0) s->per_address.open.erase(s->per_address.open.find(entry->first));
}

void update_listener(EventLoop* loop, int64_t now) {
  Serving* s = loop->serving;
  const bool wanted = !s->stopping.load() && now >= loop->backoff_until_ms &&
                      s->open_connections.load() < s->max_connections;
  if (wanted == loop->listening) return;
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listener_tag;
  const int op = wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
  if (epoll_ctl(loop->epoll_fd, op, loop->listen_fd, &event) == 0 || !wanted)
    loop->listening = wanted;
}

// The connection's slots are given back before a last word reaches the
// client, so that a client reconnecting the moment it reads our goodbye
// never finds its own old connection still counted against it.
void finish_saying(Connection* c, bool goodbye) {
  EventLoop* loop = c->loop;
  Connection* last = loop->connections.back();
  loop->connections[c->index] = last;
  last->index = c->index;
  loop->connections.pop_back();
  drop_address(loop->serving, c->address);
  release_slot(loop->serving);
  if (goodbye) c->transport->say_goodbye(&c->wire);
  c->transport->release(&c->wire);
  c->phase = Phase::closed;
  loop->closed.push_back(c);
}

void finish(Connection* c) { finish_saying(c, false); }

void free_closed(EventLoop* loop) {
  for (Connection* c : loop->closed) delete c;
  loop->closed.clear();
}

void start_answer(Connection* c, std::string answer, bool whole, int64_t now) {
  c->bytes = std::move(answer);
  c->sent = 0;
  c->whole = whole;
  c->phase = Phase::writing;
  c->deadline_ms = now + c->loop->serving->config->limits.answer_ms;
}

void answer_early(Connection* c, int status, const char* field, const char* rule, int64_t now) {
  start_answer(c, format_answer(error_answer(status, field, rule), false), false, now);
}

Verdict judge(Connection* c, int64_t now) {
  if (!c->have_head) {
    switch (parse_head(c->bytes, &c->request, &c->head_length)) {
      case HeadStatus::incomplete:
        return Verdict::need_more;
      case HeadStatus::malformed:
        answer_early(c, 400, "request", "not a valid HTTP/1.1 request", now);
        return Verdict::answer_now;
      case HeadStatus::too_large:
        answer_early(c, 431, "request", "request head too large", now);
        return Verdict::answer_now;
      case HeadStatus::complete:
        break;
    }
    c->have_head = true;
    if (c->request.chunked) {
      answer_early(c, 411, "request", "send the body with a Content-Length", now);
      return Verdict::answer_now;
    }
    if (c->request.content_length > kMaxBodyBytes) {
      answer_early(c, 413, "body", "larger than 4096 bytes", now);
      return Verdict::answer_now;
    }
    c->request_end = c->head_length + c->request.content_length;
  }
  return c->bytes.size() >= c->request_end ? Verdict::whole : Verdict::need_more;
}

void upload_stored(void* context, const StoreStatus& status) {
  HandlerJob* job = static_cast<HandlerJob*>(context);
  job->stored = status;
  answer_ready(job);
}

// Uploads skip the handlers: what comes before the store is quick work and
// runs here, and the connection then waits for the writer's word without
// holding a thread, so that a batch can hold every upload waiting for it.
void start_storing(EventLoop* loop, HandlerJob* job) {
  App* app = loop->serving->config->app;
  job->upload = start_upload(app, job->request, job->peer, wall_clock_ms());
  if (!job->upload.to_store) {
    job->answer = format_answer(job->upload.answer, false);
    answer_ready(job);
    return;
  }
  job->storing = true;
  app->db.ops->insert_later(app->db.store, &job->upload.row, kReplayWindowMs, upload_stored, job);
}

// The whole request goes to a handler (an upload to the store); the
// connection waits, costing nothing, until answer_ready brings the answer
// back.
void hand_off(Connection* c) {
  HandlerJob* job = new (std::nothrow) HandlerJob;
  if (job == nullptr) {
    finish(c);
    return;
  }
  job->loop = c->loop;
  job->connection = c;
  job->request = std::move(c->request);
  job->request.body = c->bytes.substr(c->head_length, job->request.content_length);
  job->peer = c->peer;
  c->bytes_after = c->bytes.size() > c->request_end;
  std::string().swap(c->bytes);
  c->phase = Phase::handling;
  if (is_upload(job->request))
    start_storing(c->loop, job);
  else
    submit_job(c->loop->serving->handlers, job);
}

// The socket's readiness for `wait`: false when the connection is gone.
bool wait_for(Connection* c, IoWait wait) {
  if (wait == IoWait::ended) {
    finish(c);
    return false;
  }
  if (wait != IoWait::writable || c->watching_writes) return true;
  epoll_event event = {};
  event.events = kClientEventsWithWrites;
  event.data.ptr = c;
  if (epoll_ctl(c->loop->epoll_fd, EPOLL_CTL_MOD, c->wire.fd, &event) != 0) {
    finish(c);
    return false;
  }
  c->watching_writes = true;
  return true;
}

// Each step runs until the socket would block (false: wait for the next
// event, or the connection is gone) or its phase is over (true).
bool step_handshake(Connection* c) {
  const IoWait wait = c->transport->handshake(&c->wire);
  if (wait != IoWait::none) {
    wait_for(c, wait);
    return false;
  }
  c->phase = Phase::reading;
  return true;
}

bool step_read(Connection* c, int64_t now) {
  char* chunk = c->loop->chunk;
  bool judge_now = true;  // bytes kept from before may already be whole
  for (;;) {
    if (judge_now) {
      switch (judge(c, now)) {
        case Verdict::need_more: break;
        case Verdict::answer_now: return true;
        case Verdict::whole: hand_off(c); return false;
      }
    }
    const IoResult got = c->transport->read(&c->wire, chunk, kReadChunkBytes);
    if (got.wait != IoWait::none) {
      wait_for(c, got.wait);
      return false;
    }
    const std::size_t n = static_cast<std::size_t>(got.bytes);
    c->bytes.append(chunk, n);
    c->last_progress_ms = now;
    // A head is only judged again once a line may have ended in it, so a
    // client sending a byte at a time does not make every byte re-read it.
    judge_now = c->have_head || std::memchr(chunk, '\n', n) != nullptr ||
                c->bytes.size() > kMaxHeadBytes;
  }
}

bool socket_holds_unread(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// After the answer: closed at once when nothing more is coming, drained
// for a moment otherwise (see kLingerMs).
bool after_answer(Connection* c, int64_t now) {
  const bool more_coming = !c->whole || c->bytes_after ||
                           c->transport->holds_unread(&c->wire) ||
                           socket_holds_unread(c->wire.fd);
  if (!more_coming) {
    finish_saying(c, true);
    return false;
  }
  c->transport->say_goodbye(&c->wire);
  shutdown(c->wire.fd, SHUT_WR);
  std::string().swap(c->bytes);
  c->phase = Phase::draining;
  c->deadline_ms = now + kLingerMs;
  return true;
}

bool step_write(Connection* c, int64_t now) {
  while (c->sent < c->bytes.size()) {
    const IoResult wrote = c->transport->write(&c->wire, c->bytes.data() + c->sent,
                                               static_cast<int>(c->bytes.size() - c->sent));
    if (wrote.wait != IoWait::none) {
      wait_for(c, wrote.wait);
      return false;
    }
    c->sent += static_cast<std::size_t>(wrote.bytes);
  }
  return after_answer(c, now);
}

void step_drain(Connection* c) {
  for (;;) {
    const ssize_t got = recv(c->wire.fd, c->loop->chunk, kReadChunkBytes, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) break;
    c->dropped += static_cast<std::size_t>(got);
    if (c->dropped >= kLingerBytes) break;
  }
  finish(c);
}

void advance(Connection* c, int64_t now) {
  for (;;) {
    bool next = false;
    switch (c->phase) {
      case Phase::handshake: next = step_handshake(c); break;
      case Phase::reading: next = step_read(c, now); break;
      case Phase::handling: return;
      case Phase::writing: next = step_write(c, now); break;
      case Phase::draining: step_drain(c); return;
      case Phase::closed: return;
    }
    if (!next) return;
  }
}

void admit(EventLoop* loop, int fd, const sockaddr_storage& address, int64_t now) {
  Serving* s = loop->serving;
  std::string peer = socket_address_text(address);
  AddressEntry* entry = take_address(s, address_group(peer));
  Connection* c = entry != nullptr ? new (std::nothrow) Connection : nullptr;
  if (c == nullptr) {
    // Past its address's cap: closed before any TLS work is spent on it.
    if (entry != nullptr) drop_address(s, entry);
    close(fd);
    release_slot(s);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->wire.fd = fd;
  c->transport = s->config->tls != nullptr ? &kTlsTransport : &kPlainTransport;
  c->loop = loop;
  c->address = entry;
  c->peer = std::move(peer);
  c->accepted_ms = now;
  c->last_progress_ms = now;
  c->index = loop->connections.size();
  loop->connections.push_back(c);
  epoll_event event = {};
  event.events = kClientEvents;
  event.data.ptr = c;
  if (!c->transport->open(&c->wire, loop->tls) ||
      epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
    finish(c);
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void back_off(EventLoop* loop, int error, int64_t now) {
  loop->backoff_until_ms = now + kAcceptBackoffMs;
  if (now - loop->last_notice_ms < kBackoffNoticeEveryMs) return;
  loop->last_notice_ms = now;
  log_format(LogLevel::warning,
             "accept failed for lack of descriptors or memory (%s); pausing new connections "
             "for a moment",
             std::strerror(error));
}

// One accept per wake-up: the listener is level-triggered, so the next
// wait returns at once while more are queued, and the connections already
// held are served in between. On a listener shared by every loop,
// accepting on until the queue was empty made every loop woken for a burst
// call accept again and again, each call spinning on its lock and most
// finding nothing.
void accept_ready(EventLoop* loop, int64_t now) {
  Serving* s = loop->serving;
  if (!s->stopping.load() && reserve_slot(s)) {
    sockaddr_storage address;
    socklen_t size = sizeof address;
    const int fd = accept4(loop->listen_fd, reinterpret_cast<sockaddr*>(&address), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(loop, fd, address, now);
    } else {
      // Any other failure (nothing waiting, a connection that went before it
      // was taken, a listener shut for the stop) only ends this turn.
      const int error = errno;
      release_slot(s);
      if (out_of_resources(error)) back_off(loop, error, now);
    }
  }
  update_listener(loop, now);
}

// Deadlines of every connection waiting for its client, in one walk. The
// walk runs from the end, so that a connection finished (the last one
// taking its place) never makes it skip one.
void timer_pass(EventLoop* loop, int64_t now) {
  const ConnectionLimits& limits = loop->serving->config->limits;
  for (std::size_t i = loop->connections.size(); i-- > 0;) {
    Connection* c = loop->connections[i];
    switch (c->phase) {
      case Phase::handshake:
        if (wait_budget_ms(limits, c->accepted_ms, c->last_progress_ms, now) == 0) finish(c);
        break;
      case Phase::reading:
        if (wait_budget_ms(limits, c->accepted_ms, c->last_progress_ms, now) == 0) {
          answer_early(c, 408, "request", "the request did not arrive in time", now);
          advance(c, now);
        }
        break;
      case Phase::handling:
      case Phase::closed:
        break;
      case Phase::writing:
      case Phase::draining:
        if (now >= c->deadline_ms) finish(c);
        break;
    }
  }
  loop->last_pass_ms = now;
  update_listener(loop, now);
}

void take_answers(EventLoop* loop, int64_t now) {
  uint64_t count = 0;
  // Emptied before the queue is taken: an answer queued after this read
  // writes the counter again and is seen on the next wake-up.
  if (read(loop->wake_fd, &count, sizeof count) < 0) {
    // Nothing to take: a stop's wake-up was read with the last answers.
  }
  std::vector<HandlerJob*> jobs;
  {
    std::lock_guard<std::mutex> lock(loop->answers_mutex);
    jobs.swap(loop->answers);
  }
  for (HandlerJob* job : jobs) {
    Connection* c = job->connection;
    if (job->storing) {
      App* app = loop->serving->config->app;
      job->answer = format_answer(upload_outcome(app, job->upload, job->stored), false);
    }
    start_answer(c, std::move(job->answer), true, now);
    delete job;
    advance(c, now);
  }
}

void poke(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // The counter is far from overflowing; a failed poke leaves it non-zero
    // anyway, so the loop still wakes.
  }
}

// Only a loop that has the listener may wait for ever: one that took it
// out (at the cap, or backing off) must come back to put it in again, since
// a slot freed by another loop's connection wakes nobody here.
int wait_timeout_ms(const EventLoop* loop) {
  if (loop->connections.empty() && loop->listening) return -1;
  return static_cast<int>(kTimerPassMs);
}

void run_loop(EventLoop* loop) {
  // Named so that the time of each part shows in top -H and /proc.
  pthread_setname_np(pthread_self(), "sv-loop");
  Serving* s = loop->serving;
  epoll_event events[kEventsPerWait];
  update_listener(loop, monotonic_ms());
  while (!(s->stopping.load() && loop->connections.empty())) {
    const int ready = epoll_wait(loop->epoll_fd, events, kEventsPerWait,
                                 wait_timeout_ms(loop));
    const int64_t now = monotonic_ms();
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_tag) {
        accept_ready(loop, now);
      } else if (tag == &wake_tag) {
        take_answers(loop, now);
        update_listener(loop, now);
      } else {
        Connection* c = static_cast<Connection*>(tag);
        if (c->phase == Phase::handshake && (events[i].events & EPOLLIN) != 0)
          c->last_progress_ms = now;
        advance(c, now);
      }
    }
    if (now - loop->last_pass_ms >= kTimerPassMs) timer_pass(loop, now);
    free_closed(loop);
  }
  update_listener(loop, monotonic_ms());
}

void free_loop(EventLoop* loop) {
  if (loop->tls_library != nullptr) {
    SSL_CTX_free(loop->tls);
    OSSL_LIB_CTX_free(loop->tls_library);
  }
  if (loop->epoll_fd >= 0) close(loop->epoll_fd);
  if (loop->wake_fd >= 0) close(loop->wake_fd);
  if (loop->owns_listener) close(loop->listen_fd);
  delete loop;
}

// The loop's own copy of the server's TLS context, in its own library.
bool make_own_tls(EventLoop* loop, std::string* error) {
  const TlsFiles& files = loop->serving->config->tls_files;
  loop->tls_library = OSSL_LIB_CTX_new();
  if (loop->tls_library == nullptr) {
    *error = "out of memory for an event loop's TLS library";
    return false;
  }
  loop->tls = make_server_context(loop->tls_library, files.cert, files.key, error);
  return loop->tls != nullptr;
}

}  // namespace

EventLoop* start_event_loop(Serving* serving, int own_listener, bool own_tls,
                            std::string* error) {
  EventLoop* loop = new (std::nothrow) EventLoop;
  if (loop == nullptr) {
    if (own_listener >= 0) close(own_listener);
    *error = "out of memory for an event loop";
    return nullptr;
  }
  loop->serving = serving;
  loop->owns_listener = own_listener >= 0;
  loop->listen_fd = loop->owns_listener ? own_listener : serving->listen_fd;
  loop->tls = serving->config->tls;
  if (own_tls && loop->tls != nullptr && !make_own_tls(loop, error)) {
    free_loop(loop);
    return nullptr;
  }
  loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  loop->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = &wake_tag;
  if (loop->epoll_fd < 0 || loop->wake_fd < 0 ||
      epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &event) != 0) {
    *error = std::string("cannot make an event loop: ") + std::strerror(errno);
    free_loop(loop);
    return nullptr;
  }
  try {
    loop->thread = std::thread(run_loop, loop);
  } catch (const std::system_error&) {
    *error = "cannot start an event loop thread";
    free_loop(loop);
    return nullptr;
  }
  return loop;
}

// A listener of the loop's own is shut here, as the shared one is by the
// caller: the connections still queued on it are refused at once.
void wake_to_stop(EventLoop* loop) {
  if (loop->owns_listener) shutdown(loop->listen_fd, SHUT_RDWR);
  poke(loop->wake_fd);
}

void join_event_loop(EventLoop* loop) {
  loop->thread.join();
  free_loop(loop);
}

void answer_ready(HandlerJob* job) {
  EventLoop* loop = job->loop;
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(loop->answers_mutex);
    was_empty = loop->answers.empty();
    loop->answers.push_back(job);
  }
  if (was_empty) poke(loop->wake_fd);
}
