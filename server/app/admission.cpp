// Accepting and admission. The listener is the loop's own (one of a group
// sharing the port), or, failing that, the one shared by every loop,
// level-triggered and exclusive so that one loop wakes per arrival; it is
// taken out of the set while the server is full, while descriptors have
// run out, or once the server stops. Admission happens at accept, before
// any TLS work: past the server's cap a connection waits in the kernel's
// queue, past its address's cap it is closed at once.

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "client_address.h"
#include "log.h"
#include "loop_state.h"
#include "metrics.h"

namespace {

// How long the listener rests after accept found no descriptor or memory:
// retrying at once would only fail again, at the price of a whole core.
constexpr int64_t kAcceptBackoffMs = 200;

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

void admit(EventLoop* loop, int fd, const sockaddr_storage& address, int64_t now) {
  Serving* s = loop->serving;
  std::string peer = socket_address_text(address);
  AddressEntry* entry = take_address(s, address_group(peer));
  Connection* c = entry != nullptr ? new (std::nothrow) Connection : nullptr;
  if (c == nullptr) {
    // Past its address's cap: closed before any TLS work is spent on it.
    if (entry != nullptr) drop_address(s, entry);
    if (entry == nullptr) count_held_back(HeldBack::per_address);
    close(fd);
    release_slot(s);
    return;
  }
  ++server_figures().connections_open;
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
  count_held_back(HeldBack::descriptors);
  if (now - loop->last_notice_ms < kBackoffNoticeEveryMs) return;
  loop->last_notice_ms = now;
  log_format(LogLevel::warning,
             "accept failed for lack of descriptors or memory (%s); pausing new connections "
             "for a moment",
             std::strerror(error));
}

}  // namespace

void release_admission(Serving* serving, AddressEntry* address) {
  drop_address(serving, address);
  release_slot(serving);
  --server_figures().connections_open;
}

void update_listener(EventLoop* loop, int64_t now) {
  Serving* s = loop->serving;
  const bool full = s->open_connections.load() >= s->max_connections;
  const bool wanted = !s->stopping.load() && now >= loop->backoff_until_ms && !full;
  if (wanted == loop->listening) return;
  if (!wanted && full) count_held_back(HeldBack::connection_cap);
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listener_tag;
  const int op = wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
  if (epoll_ctl(loop->epoll_fd, op, loop->listen_fd, &event) == 0 || !wanted)
    loop->listening = wanted;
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
