// What the server answers: one function per endpoint, each a straight line
// from the request to the answer, and one router in front of them.
#pragma once

#include <atomic>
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
  // The outcome of the latest upload's write: true from a failed one until
  // one is stored again. What /healthz reports, since a database that
  // still answers reads can have stopped taking writes (a full disk).
  std::atomic<bool> writes_failing{false};
};

// Same body from the same address within this window is a replay (409).
inline constexpr int64_t kReplayWindowMs = 10 * 60 * 1000;

// The address a request counts against, in its canonical form (see
// client_address.h): the connection's peer (already canonical), or with
// `trust_proxy` the last entry of the last X-Forwarded-For line, the one
// the proxy added. False when `trust_proxy` is set and that entry is
// missing or not an IP address: behind the proxy nothing else tells one
// client from another.
bool client_address(const HttpRequest& request, const std::string& peer, bool trust_proxy,
                    std::string* address);

HttpAnswer handle_request(App* app, const HttpRequest& request, const std::string& peer,
                          int64_t now_ms);

// An upload in two halves, so that its connection need not hold a thread
// while the commit is under way: start_upload does everything before the
// store (the checks, the rate limit, reading the body, the new row and its
// token) and upload_outcome answers what the store made of the row.
// handle_request runs both around a waiting insert.
struct UploadStart {
  bool to_store = false;  // false: `answer` is the whole answer
  HttpAnswer answer;
  NewResult row;
  std::string token;  // the delete token, given once in the answer
};
bool is_upload(const HttpRequest& request);
UploadStart start_upload(App* app, const HttpRequest& request, const std::string& peer,
                         int64_t now_ms);
HttpAnswer upload_outcome(App* app, const UploadStart& start, const StoreStatus& status);

// An answer for a request that never became whole (bad head, too large,
// timed out): status and a short JSON error.
HttpAnswer error_answer(int status, const char* field, const char* rule);
