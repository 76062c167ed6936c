// The running server: the listening sockets, the event loops (about one per
// core) that hold every connection, the few handler threads behind them,
// the housekeeping thread and the orderly stop.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "handlers.h"
#include "connection_limits.h"
#include "tls.h"

struct ServeConfig {
  App* app = nullptr;
  SSL_CTX* tls = nullptr;  // nullptr: plain HTTP
  TlsFiles tls_files;      // what `tls` was made from, for each loop's own copy
  ConnectionLimits limits;
  int max_connections = 10000;  // lowered to fit the file limit (fit_connection_cap)
  int max_per_address = 64;     // per address_group, checked at accept
  int64_t keep_address_days = 30;
};

// A bound, listening socket, or -1 with `error` set (a port below 1024
// without the right to use it is explained). It is the first of a group
// sharing the port (see open_sibling_listener); the address must be free
// of other listeners, the group's included.
int open_listener(const std::string& host, int port, std::string* error);

// Another listening socket on `listen_fd`'s address, with an accept queue of
// its own: the kernel spreads new connections over the group. -1 if it
// could not be made.
int open_sibling_listener(int listen_fd);

// The port a listening socket is bound to.
int bound_port(int listen_fd);

// Forgets address hashes older than the kept days, until `*stop`: the
// store's outcome.
StoreStatus purge_old_addresses(App* app, int64_t keep_days, int64_t now_ms,
                                const std::atomic<bool>* stop);

// Keeps the heap from growing with the answers: blocks of a quarter MiB or
// more are mapped on their own, so that they go back to the system once
// freed. Left to itself, glibc raises that bound to the largest block freed
// so far (up to 32 MiB), after which each thread's malloc arena keeps
// blocks that large, and with some fifty threads the heap kept the peak of
// every one. The arenas themselves stay one per thread: fewer cost the
// pages a quarter of their rate in lock waits, and each keeps about a
// megabyte. REQUIRES: called before any other thread starts.
void bound_heap_growth();

// Raises the soft limit on open files to the hard one and returns the
// connection cap that fits it: `wanted`, or less with a one-line notice on
// standard error saying what was lowered and why.
int fit_connection_cap(int wanted);

// Serves until SIGTERM or SIGINT (the caller has blocked server_signals()
// in every thread), then stops accepting, finishes every accepted
// connection and returns true, the stop's guard running (signals.h): the
// caller closes what is left and ends the guard. False, with the reason printed in one line, when it could
// not serve at all (no signal descriptor, no handler or event loop).
// Closes `listen_fd` either way.
bool serve(const ServeConfig& config, int listen_fd);

int64_t wall_clock_ms();
int64_t monotonic_ms();
int64_t monotonic_us();
