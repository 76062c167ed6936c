// The route table, and what answers a request that no row takes.

#include "routes.h"

#include "handlers.h"
#include "health.h"
#include "metrics.h"
#include "pages.h"
#include "site_files.h"

namespace {

// A page as a route's function: the row names the page's own function.
template <PageAnswer (*Serve)(Pages*, const PageRequest&)>
HttpAnswer page(App* app, const RouteCall& call) {
  return page_answer(Serve(app->pages, {call.subject, call.request.raw_query}));
}

HttpAnswer no_route(App* app, const RouteCall& call);

HttpAnswer style_sheet(App*, const RouteCall& call) {
  return page_answer(hashed_style_sheet(call.subject));
}
HttpAnswer icon(App*, const RouteCall&) { return page_answer(favicon()); }
HttpAnswer robots(App* app, const RouteCall&) { return page_answer(robots_txt(app->robots_txt)); }

using enum RunsOn;
using enum Face;
using enum Keep;

// Tried in order; the first row whose method and path both match answers.
// Which function answers POST /results/ID/remove, and on which thread: the
// row "remove" says, remove_by_form on a handler thread.
constexpr Route kRoutes[] = {
    // name         methods  path                         runs on  face  writes  keep    function
    {"leaderboard", kRead,   "/",                         handler, html, false,  shared, page<serve_leaderboard>},
    {"compare",     kRead,   "/compare",                  handler, html, false,  shared, page<serve_compare>},
    {"held",        kRead,   "/held",                     handler, html, false,  shared, page<serve_held>},
    {"model",       kRead,   "/cpus/{rest}",              handler, html, false,  shared, page<serve_model>},
    {"result",      kRead,   "/results/{id}",             handler, html, false,  shared, page<serve_result>},
    {"confirm",     kRead,   "/results/{id}/remove",      handler, html, false,  secret, page<serve_removal_confirm>},
    {"remove",      kPost,   "/results/{id}/remove",      handler, html, true,   secret, remove_by_form},
    {"style",       kRead,   "/static/pages.{id}.css",    loop,    html, false,  shared, style_sheet},
    {"old_style",   kRead,   "/static/pages.css",         loop,    html, false,  shared, page<serve_style_sheet>},
    {"icon",        kRead,   "/favicon.ico",              loop,    html, false,  shared, icon},
    {"robots",      kRead,   "/robots.txt",               loop,    html, false,  shared, robots},
    {"health",      kRead,   "/healthz",                  loop,    json, false,  fresh,  health},
    {"metrics",     kRead,   "/metrics",                  loop,    json, false,  fresh,  metrics_answer},
    {"list",        kRead,   "/api/v1/submissions",       handler, json, false,  shared, list_submissions},
    {"upload",      kPost,   "/api/v1/submissions",       writer,  json, true,   secret, store_upload},
    {"get",         kRead,   "/api/v1/submissions/{id}",  handler, json, false,  shared, get_submission},
    {"delete",      kDelete, "/api/v1/submissions/{id}",  handler, json, true,   fresh,  delete_submission},
};

// Not a row of the table: what find_route gives when no row takes the
// request. It matches nothing itself, and works from memory.
constexpr Route kNoRoute = {"none", 0, "", loop, json, false, fresh, no_route};

constexpr std::string_view kApiPrefix = "/api/";
// A queue full of one address's requests empties within a few of their
// answers; asking again sooner would only be refused again.
constexpr const char* kBusyRetryAfterSeconds = "1";

unsigned method_bit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "HEAD") return kHead;
  if (method == "POST") return kPost;
  if (method == "DELETE") return kDelete;
  return 0;
}

// Whether `path` is one `pattern` describes (see Route::path), and the
// text its hole took.
bool path_matches(std::string_view pattern, std::string_view path, std::string_view* subject) {
  const std::size_t open = pattern.find('{');
  if (open == std::string_view::npos) return pattern == path;
  const std::size_t close = pattern.find('}', open);
  const std::string_view head = pattern.substr(0, open);
  const std::string_view hole = pattern.substr(open, close + 1 - open);
  const std::string_view tail = pattern.substr(close + 1);
  if (path.size() < head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail))
    return false;
  const std::string_view taken = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (hole == "{id}" && (taken.empty() || taken.find('/') != std::string_view::npos)) return false;
  *subject = taken;
  return true;
}

// Every method the rows matching `path` take, and the face of the first.
unsigned methods_at(std::string_view path, Face* face) {
  unsigned methods = 0;
  for (const Route& route : kRoutes) {
    std::string_view subject;
    if (!path_matches(route.path, path, &subject)) continue;
    if (methods == 0) *face = route.face;
    methods |= route.methods;
  }
  return methods;
}

HttpAnswer no_route(App*, const RouteCall& call) {
  const std::string_view path = call.request.path;
  Face face = Face::json;
  const unsigned allowed = methods_at(path, &face);
  if (allowed == 0) {
    if (path.starts_with(kApiPrefix)) return error_answer(404, "path", "no such page");
    return page_answer(no_such_page());
  }
  const std::string allow = allow_header(allowed);
  HttpAnswer answer = face == Face::html ? page_answer(method_not_allowed_page(allow))
                                         : error_answer(405, "method", "not allowed here");
  answer.headers.emplace_back("Allow", allow);
  return answer;
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

RouteMatch find_route(std::string_view method, std::string_view path) {
  const unsigned bit = method_bit(method);
  for (const Route& route : kRoutes) {
    std::string_view subject;
    if ((route.methods & bit) != 0 && path_matches(route.path, path, &subject))
      return {&route, subject};
  }
  return {&kNoRoute, {}};
}

std::string allow_header(unsigned methods) {
  static constexpr struct {
    unsigned bit;
    const char* name;
  } kNames[] = {{kGet, "GET"}, {kHead, "HEAD"}, {kPost, "POST"}, {kDelete, "DELETE"}};
  std::string allow;
  for (const auto& method : kNames) {
    if ((methods & method.bit) == 0) continue;
    if (!allow.empty()) allow += ", ";
    allow += method.name;
  }
  return allow;
}

HttpAnswer late_answer(const Route& route) {
  if (route.face == Face::html) return page_answer(too_late_page(route.writes));
  if (route.writes) return outcome_unknown_answer();
  return error_answer(503, "server", "no answer in time; try again");
}

HttpAnswer busy_answer(const Route& route, bool whole_queue) {
  HttpAnswer answer =
      route.face == Face::html
          ? page_answer(busy_page(whole_queue))
          : error_answer(503, "server",
                         whole_queue ? "too many requests waiting; try again in a moment"
                                     : "too many requests from this address at once; try "
                                       "again in a moment");
  answer.headers.emplace_back("Retry-After", kBusyRetryAfterSeconds);
  return answer;
}
