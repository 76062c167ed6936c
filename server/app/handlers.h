// What the server answers: one function per API call (and the removal
// form's post), each a straight line from the request to the answer. The
// route table (routes.h) says which request reaches which, and where it
// runs; the pages' own functions are in pages.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "answer_cache.h"
#include "connection_limits.h"
#include "health.h"
#include "http.h"
#include "pages.h"
#include "routes.h"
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
  HealthProbe health;
  // Who may read /metrics besides the loopback address (canonical forms).
  std::vector<std::string> metrics_from;
  // Shared answers kept a moment, with their compressed forms.
  AnswerCache answers;
  // The operator's robots.txt (--robots); "" for the built-in one.
  std::string robots_txt;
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

// The API, and the removal form's post; each is a route's AnswerFn, the
// result's id being the call's subject. Safe from any thread.
HttpAnswer list_submissions(App* app, const RouteCall& call);
HttpAnswer get_submission(App* app, const RouteCall& call);
HttpAnswer delete_submission(App* app, const RouteCall& call);
HttpAnswer remove_by_form(App* app, const RouteCall& call);

// The upload's first half, on the loop: everything before the store (the
// checks, the rate limit, reading the body, the new row and its token).
// When the row is to be stored, the task goes to the store's writer and
// comes back with its word, which the upload's last step (on the loop
// again) turns into the answer. A route's WriteFn.
struct UploadStart {
  bool to_store = false;  // false: `answer` is the whole answer
  HttpAnswer answer;
  NewResult row;
  std::string token;  // the delete token, given once in the answer
};
bool store_upload(App* app, Task* task);

// A short JSON error: the status, and the field and rule at fault.
HttpAnswer error_answer(int status, const char* field, const char* rule);
// 503 for a change whose outcome is not known yet (it may still be made):
// the same request sent again tells.
HttpAnswer outcome_unknown_answer();

// The pages' answer as the program's; the security headers every answer
// carries are added when it is written (format_answer).
HttpAnswer page_answer(PageAnswer page);
