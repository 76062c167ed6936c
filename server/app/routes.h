// Where every request goes: one table (routes.cpp), a row per route, each
// naming the methods and the path it answers, where its function runs and
// the function. The event loop places each whole request by it; a new page
// or API call is one row and one function.
//
// A request that no row takes gets the one not-found answer: JSON under
// /api/, an HTML page with the site's frame elsewhere. A path that rows
// take, but not with this method, gets 405 and an Allow header listing
// the methods they take.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http.h"

struct App;
struct Task;

enum class RunsOn {
  // Quick work from memory, on the event loop at once.
  loop,
  // Database reads, page rendering and removals: on a handler thread, so
  // that the loop goes on reading other connections meanwhile.
  handler,
  // An upload: the checks and the new row on the loop, the commit in the
  // store's writer, which sends the task back with the store's word; no
  // thread waits for the commit.
  writer,
};

// How the table's own answers for a route look (its 405 and its late 503):
// JSON for programs, an HTML page for a browser.
enum class Face { json, html };

// What may become of a route's answer besides its one sending.
enum class Keep {
  // The same for everyone asking the same path and query: kept a moment
  // and compressed once (answer_cache.h).
  shared,
  // Made for this request (its address, its change, the server's state
  // now): made each time, sent as it is.
  fresh,
  // Carries a secret (a removal token, or the page behind one): made each
  // time and never compressed, so that its size tells nothing (BREACH).
  secret,
};

// Methods, as bits of one set.
inline constexpr unsigned kGet = 1;
inline constexpr unsigned kHead = 2;
inline constexpr unsigned kPost = 4;
inline constexpr unsigned kDelete = 8;
inline constexpr unsigned kRead = kGet | kHead;

// What a route's function is given.
struct RouteCall {
  const HttpRequest& request;
  // The part of the path the row's hole matched, still percent-encoded.
  std::string_view subject;
  // The connection's peer, canonical (never the forwarded address).
  std::string_view peer = {};
};

// A loop or handler route: the answer, made where the row says.
using AnswerFn = HttpAnswer (*)(App* app, const RouteCall& call);
// A writer route, on the loop: true when it handed the task to the store's
// writer, whose word sends it back (send_back); false when the task holds
// its whole answer already (a refusal).
using WriteFn = bool (*)(App* app, Task* task);

// A row's function, of either kind. The constructors are implicit so that
// a row names its function bare, whichever kind it is.
struct RouteFunction {
  constexpr RouteFunction(AnswerFn f) : answer(f) {}
  constexpr RouteFunction(WriteFn f) : write(f) {}
  AnswerFn answer = nullptr;  // loop and handler routes
  WriteFn write = nullptr;    // writer routes
};

struct Route {
  const char* name;  // for logs and metrics
  unsigned methods;
  // Literal text with at most one hole: {id} takes one path segment, not
  // empty and without '/'; {rest} takes the rest of the path, maybe empty.
  const char* path;
  RunsOn runs;
  Face face;
  // It may change the stored results: an answer given before its work
  // ended must not say whether the change was made.
  bool writes;
  Keep keep;
  RouteFunction function;
};

// Every row, in the order they are tried.
std::span<const Route> route_table();

struct RouteMatch {
  const Route* route = nullptr;  // never nullptr (see find_route)
  std::string_view subject;      // in `path`
};

// The row that takes `method` on `path`; when none does, the row that
// answers with the not-found or wrong-method refusal (it runs on the loop).
// `path` is the request's, before '?', still percent-encoded.
RouteMatch find_route(std::string_view method, std::string_view path);

// "GET, HEAD, POST" for a set of method bits.
std::string allow_header(unsigned methods);

// The answer the loop gives once a route's handling deadline has passed
// (503): a change that may still be made is said to be not known yet, and
// sending the same request again to tell whether it was.
HttpAnswer late_answer(const Route& route);

// The answer to a request the handlers' queue would not take (503 with a
// Retry-After): its address has as many requests waiting as it may, or,
// with `whole_queue`, every address together has. Nothing was done.
HttpAnswer busy_answer(const Route& route, bool whole_queue);
