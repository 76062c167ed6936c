// The route table: which row takes each method and path, where it runs and
// what it leaves to its function; and the answers to requests that no row
// takes, from the real server: a page with the site's frame for a browser,
// JSON under /api/, 405 with the methods the table has for that path.

#include <gtest/gtest.h>

#include <string>

#include "live_server.h"
#include "routes.h"

namespace {

using enum RunsOn;

struct Placed {
  const char* method;
  const char* path;
  const char* route;  // "none": no row takes it
  RunsOn runs;
  const char* subject;
};

TEST(Routes, EachRequestIsPlacedByOneRow) {
  const Placed cases[] = {
      {"GET", "/", "leaderboard", handler, ""},
      {"HEAD", "/", "leaderboard", handler, ""},
      {"GET", "/compare", "compare", handler, ""},
      {"GET", "/held", "held", handler, ""},
      {"GET", "/cpus/", "model", handler, ""},
      {"GET", "/cpus/amd%2Fx/y", "model", handler, "amd%2Fx/y"},
      {"GET", "/results/0000000000001", "result", handler, "0000000000001"},
      {"GET", "/results/0000000000001/remove", "confirm", handler, "0000000000001"},
      {"POST", "/results/0000000000001/remove", "remove", handler, "0000000000001"},
      {"HEAD", "/static/pages.css", "old_style", loop, ""},
      {"GET", "/static/pages.0123456789abcdef.css", "style", loop, "0123456789abcdef"},
      {"GET", "/favicon.ico", "icon", loop, ""},
      {"HEAD", "/robots.txt", "robots", loop, ""},
      {"GET", "/healthz", "health", loop, ""},
      {"GET", "/metrics", "metrics", loop, ""},
      {"GET", "/api/v1/submissions", "list", handler, ""},
      {"POST", "/api/v1/submissions", "upload", writer, ""},
      {"GET", "/api/v1/submissions/0000000000001", "get", handler, "0000000000001"},
      {"DELETE", "/api/v1/submissions/zz", "delete", handler, "zz"},
      // Taken by no row: the refusal is made on the loop.
      {"GET", "/results/", "none", loop, ""},
      {"GET", "/results//remove", "none", loop, ""},
      {"GET", "/results/1/2", "none", loop, ""},
      {"POST", "/results/1", "none", loop, ""},
      {"GET", "/compare/x", "none", loop, ""},
      {"GET", "/static/pages/x.css", "none", loop, ""},
      {"GET", "/favicon.ico/", "none", loop, ""},
      {"GET", "/api/v1/submissions/", "none", loop, ""},
      {"GET", "/api/v1/submissions/1/2", "none", loop, ""},
      {"POST", "/static/pages.css", "none", loop, ""},
      {"PUT", "/api/v1/submissions", "none", loop, ""},
      {"get", "/", "none", loop, ""},  // a method's name is case-sensitive
  };
  for (const Placed& c : cases) {
    const RouteMatch match = find_route(c.method, c.path);
    ASSERT_NE(match.route, nullptr) << c.method << " " << c.path;
    EXPECT_STREQ(match.route->name, c.route) << c.method << " " << c.path;
    EXPECT_EQ(match.route->runs, c.runs) << c.method << " " << c.path;
    EXPECT_EQ(match.subject, c.subject) << c.method << " " << c.path;
  }
}

// A row whose function is not of the kind its place needs would crash the
// first request it takes; a late answer must never say that a change was
// not made, and a change's answer is never kept.
TEST(Routes, EveryRowCanRunWhereItSaysAndAnswersLateByItsKind) {
  for (const Route& route : route_table()) {
    EXPECT_EQ(route.function.write != nullptr, route.runs == writer) << route.name;
    EXPECT_EQ(route.function.answer != nullptr, route.runs != writer) << route.name;
    // A change's answer is never kept for the next request to get.
    if (route.writes) {
      EXPECT_NE(route.keep, Keep::shared) << route.name;
    }
    const HttpAnswer late = late_answer(route);
    EXPECT_EQ(late.status, 503) << route.name;
    EXPECT_EQ(late.content_type.starts_with("text/html"), route.face == Face::html)
        << route.name;
    EXPECT_EQ(late.body.find("not known yet") != std::string::npos, route.writes)
        << route.name << ": " << late.body;
  }
}

std::string request(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
}

struct Refused {
  const char* method;
  const char* path;
  int status;
  bool html;
  const char* allow;  // "" for a 404
};

TEST(Routes, RequestsNoRowTakesAreRefusedInTheirAddressesKind) {
  LiveServer server(fresh_sqlite(), {{}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const Refused cases[] = {
      {"GET", "/nothing/here", 404, true, ""},
      {"GET", "/results/", 404, true, ""},
      {"GET", "/api/nothing", 404, false, ""},
      {"GET", "/api/v1/submissions/", 404, false, ""},
      {"POST", "/static/pages.css", 405, true, "GET, HEAD"},
      {"DELETE", "/results/0000000000001/remove", 405, true, "GET, HEAD, POST"},
      {"POST", "/", 405, true, "GET, HEAD"},
      {"PUT", "/api/v1/submissions", 405, false, "GET, HEAD, POST"},
      {"POST", "/api/v1/submissions/0000000000001", 405, false, "GET, HEAD, DELETE"},
      {"POST", "/healthz", 405, false, "GET, HEAD"},
  };
  for (const Refused& c : cases) {
    const std::string what = std::string(c.method) + " " + c.path;
    const Answer a = http_exchange(server.port, request(c.method, c.path), true);
    EXPECT_EQ(a.status, c.status) << what << "\n" << a.text;
    EXPECT_EQ(a.header("Allow"), c.allow) << what;
    if (c.html) {
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << what;
      EXPECT_NE(a.body.find("<header><a class=\"home\" href=\"/\">"), std::string::npos) << what;
      EXPECT_NE(a.body.find("<a href=\"/\">Back to the leaderboard</a>"), std::string::npos)
          << what;
    } else {
      EXPECT_EQ(a.header("Content-Type"), "application/json") << what;
      EXPECT_TRUE(a.body.starts_with("{\"error\":")) << what << ": " << a.body;
    }
  }
  // A HEAD is refused with the head alone.
  const Answer head = http_exchange(server.port, request("HEAD", "/nothing/here"), true);
  EXPECT_EQ(head.status, 404);
  EXPECT_NE(head.header("Content-Length"), "0");
  EXPECT_EQ(head.body, "");
  const Answer style = http_exchange(server.port, request("GET", "/static/pages.css"), true);
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.header("Content-Type"), "text/css; charset=utf-8");
}

}  // namespace
