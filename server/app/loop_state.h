// What the event loop's files share: the loop and its connections, and the
// steps one file calls in another. Each file holds one concern:
//   event_loop.cpp  the loop's thread: waiting, the timer pass, start, stop
//   admission.cpp   accepting: the listener, the connection caps, admission
//   connection.cpp  one connection's states: handshake, read, write, drain
//   dispatch.cpp    handing a whole request out as a task and taking it back
// Everything here runs on the loop's own thread unless it says otherwise.
#pragma once

#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_loop.h"
#include "http.h"
#include "transport.h"

struct Task;

inline constexpr int kReadChunkBytes = 16384;
// A loop short of descriptors or memory says so once a minute at most.
inline constexpr int64_t kBackoffNoticeEveryMs = 60000;

// Client sockets are registered once, edge-triggered, so that a connection
// waiting for its task or lying idle costs no system call at all. Writes
// are watched only once one would have blocked: a fresh socket is writable
// at once, and the wake-up that would bring is of no use.
inline constexpr uint32_t kClientEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
inline constexpr uint32_t kClientEventsWithWrites = kClientEvents | EPOLLOUT;

// `producing`: the next piece of an answer in pieces is being made on a
// handler (its task is out). `closed`: its socket is shut and its memory
// waits for the end of the wake-up, since an event for it may still be in
// the batch being handled.
enum class Phase { handshake, reading, handling, writing, producing, draining, closed };

using AddressEntry = std::pair<const std::string, int>;

// Tags told apart from connections in the epoll events.
inline char listener_tag;
inline char wake_tag;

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
  Task* task = nullptr;  // while handling or producing: the work out of the loop
  std::string address_group;  // the client's, for the handlers' queue
  // The rest of an answer in pieces, while one is being written, and the
  // task that made its head, kept to note the answer once it ends.
  BodyPieces pieces;
  bool chunked = false;
  Task* streamed = nullptr;
  int64_t accepted_ms = 0;
  int64_t last_progress_ms = 0;
  int64_t deadline_ms = 0;  // of the handling, then of the answer's write, then of the drain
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
  // Tasks made and not yet taken back, answered or not: the loop outlives
  // them all, since each comes back to it.
  int tasks_out = 0;
  std::mutex done_mutex;
  std::vector<Task*> done;  // sent back, waiting to be taken (any thread adds)
  std::thread thread;
  bool ended = false;  // its thread is over; under serving->ended_mutex
  char chunk[kReadChunkBytes];
};

// admission.cpp
void accept_ready(EventLoop* loop, int64_t now);
// Puts the listener in the loop's epoll set or takes it out, as the stop,
// the cap and a back-off want.
void update_listener(EventLoop* loop, int64_t now);
// Gives a connection's place back to the server-wide and per-address caps.
void release_admission(Serving* serving, AddressEntry* address);

// connection.cpp
// Runs the connection's state machine until the socket would block or the
// connection must wait for its task.
void advance(Connection* c, int64_t now);
// The answer's bytes go out next; `whole`: the request was read whole.
void start_answer(Connection* c, std::string answer, bool whole, int64_t now);
// Ends the connection at once (see finish_saying in connection.cpp).
void finish(Connection* c);
// The deadlines of one connection, for the timer pass.
void check_deadlines(Connection* c, int64_t now);
void free_closed(EventLoop* loop);

// dispatch.cpp
// Makes the whole request a task and starts it where its route runs. True
// when it was answered at once (the connection then writes), false when
// the connection waits for the task, or is gone.
bool hand_off(Connection* c, int64_t now);
// The handling deadline passed: the connection is answered without its task,
// which is dropped when it comes back.
void answer_late(Connection* c, int64_t now);
// The answer's piece has been written and more are to come: the next is
// asked of a handler. False (the connection waits for it, or is gone).
bool ask_next_piece(Connection* c, int64_t now);
// Notes an answer in pieces, once its last piece is made or its
// connection ends, with the bytes given so far; nothing without one.
void end_streamed(Connection* c);
// Takes back every task sent back since the last call.
void take_completions(EventLoop* loop, int64_t now);
// Wakes the loop that waits on `wake_fd`. Any thread.
void poke(int wake_fd);
