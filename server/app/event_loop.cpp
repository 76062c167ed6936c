// One event loop's thread: it waits on its epoll set, hands each event to
// the listener, the completions or the connection it is for, and runs the
// timer pass that checks every connection's deadlines. It ends once the
// server stops and the last of its connections and tasks has ended.

#include "event_loop.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "loop_state.h"
#include "tls.h"

namespace {

constexpr int kEventsPerWait = 256;
// Deadlines are seconds long; checking them ten times a second costs a
// walk over the loop's connections and keeps every cut-off within 0.1 s.
constexpr int64_t kTimerPassMs = 100;

// Deadlines of every connection, in one walk. The walk runs from the end,
// so that a connection finished (the last one taking its place) never
// makes it skip one.
void timer_pass(EventLoop* loop, int64_t now) {
  for (std::size_t i = loop->connections.size(); i-- > 0;)
    check_deadlines(loop->connections[i], now);
  loop->last_pass_ms = now;
  update_listener(loop, now);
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
  while (!(s->stopping.load() && loop->connections.empty() && loop->tasks_out == 0)) {
    const int ready = epoll_wait(loop->epoll_fd, events, kEventsPerWait,
                                 wait_timeout_ms(loop));
    const int64_t now = monotonic_ms();
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_tag) {
        accept_ready(loop, now);
      } else if (tag == &wake_tag) {
        take_completions(loop, now);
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
  {
    std::lock_guard<std::mutex> lock(s->ended_mutex);
    loop->ended = true;
  }
  s->loop_ended.notify_all();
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

void join_event_loops(Serving* serving, std::vector<EventLoop*> loops) {
  while (!loops.empty()) {
    std::unique_lock<std::mutex> lock(serving->ended_mutex);
    auto ended = loops.end();
    serving->loop_ended.wait(lock, [&] {
      ended = std::find_if(loops.begin(), loops.end(), [](EventLoop* l) { return l->ended; });
      return ended != loops.end();
    });
    EventLoop* loop = *ended;
    loops.erase(ended);
    lock.unlock();
    join_event_loop(loop);
  }
}
