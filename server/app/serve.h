// The running server: the listening socket, the accept loop, the bounded
// pool of connection workers, the housekeeping thread and the orderly stop.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "handlers.h"
#include "connection_limits.h"

struct ServeConfig {
  App* app = nullptr;
  SSL_CTX* tls = nullptr;  // nullptr: plain HTTP
  ConnectionLimits limits;
  int max_connections = 256;
  int64_t keep_address_days = 30;
};

// A bound, listening socket, or -1 with `error` set (a port below 1024
// without the right to use it is explained).
int open_listener(const std::string& host, int port, std::string* error);

// The port a listening socket is bound to.
int bound_port(int listen_fd);

// Forgets address hashes older than the kept days; false if the store failed.
bool purge_old_addresses(App* app, int64_t keep_days, int64_t now_ms);

// Serves until SIGTERM or SIGINT (which the caller has blocked in every
// thread), then stops accepting, finishes every accepted connection and
// returns. Closes `listen_fd`.
void serve(const ServeConfig& config, int listen_fd);

int64_t wall_clock_ms();
int64_t monotonic_ms();
