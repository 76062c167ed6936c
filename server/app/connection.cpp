// One connection's states: the TLS handshake, reading the head and body,
// handling (its task is out; see dispatch.cpp), writing the answer, and
// draining what the client still sends. Each wake-up runs the connection's
// state machine until the socket would block; the timer pass checks the
// deadline of each state.

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "handlers.h"
#include "loop_state.h"
#include "request_note.h"
#include "task.h"

namespace {

// After an answer with bytes still coming (an early refusal, or more than
// the request declared), the rest is read and dropped for a moment: closing
// with unread bytes resets the connection, and a reset can destroy the
// answer in flight before the client has read it.
constexpr int64_t kLingerMs = 500;
constexpr std::size_t kLingerBytes = 65536;

// What a read step made of the bytes so far.
enum class Verdict { need_more, whole, answer_now };

// The connection's slots are given back before a last word reaches the
// client, so that a client reconnecting the moment it reads our goodbye
// never finds its own old connection still counted against it.
void finish_saying(Connection* c, bool goodbye) {
  EventLoop* loop = c->loop;
  Connection* last = loop->connections.back();
  loop->connections[c->index] = last;
  last->index = c->index;
  loop->connections.pop_back();
  release_admission(loop->serving, c->address);
  // A task still out comes back to no one (see take_completions).
  if (c->task != nullptr) c->task->connection = nullptr;
  c->task = nullptr;
  c->pieces = {};
  end_streamed(c);
  if (goodbye) c->transport->say_goodbye(&c->wire);
  c->transport->release(&c->wire);
  c->phase = Phase::closed;
  loop->closed.push_back(c);
}

void answer_early(Connection* c, int status, const char* field, const char* rule, int64_t now) {
  std::string bytes = format_answer(error_answer(status, field, rule), false);
  note_request(*c->loop->serving->config->app,
               {nullptr, &c->request, c->peer, status, bytes.size(), (now - c->accepted_ms) * 1000});
  start_answer(c, std::move(bytes), false, now);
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
        case Verdict::whole: return hand_off(c, now);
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
  if (c->pieces.next != nullptr) return ask_next_piece(c, now);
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

}  // namespace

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

void advance(Connection* c, int64_t now) {
  for (;;) {
    bool next = false;
    switch (c->phase) {
      case Phase::handshake: next = step_handshake(c); break;
      case Phase::reading: next = step_read(c, now); break;
      case Phase::handling: return;
      case Phase::producing: return;
      case Phase::writing: next = step_write(c, now); break;
      case Phase::draining: step_drain(c); return;
      case Phase::closed: return;
    }
    if (!next) return;
  }
}

void check_deadlines(Connection* c, int64_t now) {
  const ConnectionLimits& limits = c->loop->serving->config->limits;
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
      if (now >= std::min(c->deadline_ms, c->loop->serving->answer_by_ms.load())) {
        answer_late(c, now);
        advance(c, now);
      }
      break;
    // Past it the answer under way is cut: its head has gone already. An
    // answer in pieces has the deadline afresh for each piece, so a long
    // answer is bounded by its progress, not by its length.
    case Phase::writing:
    case Phase::producing:
    case Phase::draining:
      if (now >= c->deadline_ms) finish(c);
      break;
    case Phase::closed:
      break;
  }
}
