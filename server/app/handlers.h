// What the server answers: one function per endpoint, each a straight line
// from the request to the answer, and one router in front of them.
#pragma once

#include <cstdint>
#include <string>

#include "http.h"
#include "connection_limits.h"
#include "pages.h"
#include "store.h"

struct App {
  OpenStore db;
  Pages* pages = nullptr;
  std::string address_key;  // HMAC key of the address hashes
  RateLimiter limiter;
  bool trust_proxy = false;
};

// Same body from the same address within this window is a replay (409).
inline constexpr int64_t kReplayWindowMs = 10 * 60 * 1000;

// The address a request counts against: the connection's peer, or with
// `trust_proxy` the last X-Forwarded-For entry (the one the proxy added)
// when it is an IP address.
std::string client_address(const HttpRequest& request, const std::string& peer,
                           bool trust_proxy);

HttpAnswer handle_request(App* app, const HttpRequest& request, const std::string& peer,
                          int64_t now_ms);

// An answer for a request that never became whole (bad head, too large,
// timed out): status and a short JSON error.
HttpAnswer error_answer(int status, const char* field, const char* rule);
