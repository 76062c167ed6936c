// The event loops: each owns an epoll set and the connections it accepted,
// every one a small state machine (TLS handshake, head, body, handling,
// answer, drain) driven by socket readiness, with the deadlines checked by
// one timer pass. A connection that idles costs its memory and nothing
// else; no thread ever waits on one client. A whole request becomes a task
// that runs where its route says (routes.h) and comes back to the loop
// (task.h). The loop's parts are described in loop_state.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "serve.h"

struct EventLoop;
struct HandlerPool;

// Open connections per client address group (address_group: an IPv6
// client's /64), shared by the loops and touched once per accept and close.
struct AddressCounts {
  std::mutex mutex;
  std::unordered_map<std::string, int> open;
};

// What every loop of one server shares.
struct Serving {
  const ServeConfig* config = nullptr;
  int max_connections = 0;  // the cap in force (see fit_connection_cap)
  int listen_fd = -1;
  HandlerPool* handlers = nullptr;
  std::atomic<int> open_connections{0};
  AddressCounts per_address;
  std::atomic<bool> stopping{false};
  // Once stopping: the monotonic time by which every connection still
  // waiting for its handling is answered, whatever its own deadline.
  std::atomic<int64_t> answer_by_ms{INT64_MAX};
  // The loops that ended, told as each does (join_event_loops).
  std::mutex ended_mutex;
  std::condition_variable loop_ended;
};

// Starts one loop on its own thread; nullptr with `error` set. The loop
// accepts from `own_listener` (see open_sibling_listener), which it then
// owns and closes, or, when that is -1, from `serving->listen_fd`, the
// kernel waking one of the loops sharing it per arrival. With `own_tls`
// the loop makes its own copy of the TLS context, in a library context of
// its own: loops sharing one make every handshake contend for its locks
// and reference counts, a few percent of each handshake's time with a loop
// on each of many cores.
EventLoop* start_event_loop(Serving* serving, int own_listener, bool own_tls,
                            std::string* error);

// Tells a loop that `serving->stopping` was set: it takes no more
// connections and ends once each of its own has ended. Any thread.
void wake_to_stop(EventLoop* loop);

// Waits for the loop's end and frees it.
void join_event_loop(EventLoop* loop);
// The same for every loop of `serving`, each joined and freed as soon as
// it ends, so that one held up (by work still out with the database) keeps
// no other waiting for its join.
void join_event_loops(Serving* serving, std::vector<EventLoop*> loops);
