// Every parameter of every route, sent with a value no backend can hold as
// text (a NUL byte) and with bytes that are not UTF-8, to the real server
// on SQLite and on PostgreSQL: a NUL is a 400 naming the parameter on both,
// and whatever else a value gets, both backends answer it alike and neither
// fails (before, PostgreSQL answered the listing's TEXT filters 503 and
// logged an error for each, while SQLite answered 200).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_model.h"
#include "live_server.h"
#include "test_db.h"

namespace {

// Where a row's parameter goes: the query, or a form body.
enum class In { query, form };

struct ParamRow {
  const char* method;
  std::string path;  // with {id} and {model} for the uploaded result's
  In in;
  const char* name;
  bool html;  // the refusal is a page, else JSON
};

std::vector<ParamRow> every_parameter() {
  std::vector<ParamRow> rows;
  const auto add = [&](const char* method, const std::string& path, In in, bool html,
                       std::initializer_list<const char*> names) {
    for (const char* name : names) rows.push_back({method, path, in, name, html});
  };
  add("GET", "/api/v1/submissions", In::query, false,
      {"before", "limit", "threads", "cpu", "os", "compiler", "version", "held"});
  add("DELETE", "/api/v1/submissions/{id}", In::query, false, {"token"});
  add("GET", "/", In::query, true,
      {"version", "os", "compiler", "threads", "q", "models", "sort", "order", "page", "format"});
  add("GET", "/compare", In::query, true, {"ids", "format"});
  add("GET", "/held", In::query, true,
      {"version", "os", "compiler", "threads", "q", "model", "page"});
  add("GET", "/cpus/{model}", In::query, true,
      {"version", "highlight", "sort", "order", "page", "format"});
  add("GET", "/results/{id}/remove", In::query, true, {"token"});
  add("POST", "/results/{id}/remove", In::form, true, {"token"});
  add("POST", "/results/{id}/remove", In::query, true, {"token"});
  return rows;
}

std::string filled(std::string path, const std::string& id, const std::string& model) {
  for (const auto& [hole, value] : {std::pair{std::string("{id}"), id}, {"{model}", model}}) {
    const std::size_t at = path.find(hole);
    if (at != std::string::npos) path.replace(at, hole.size(), value);
  }
  return path;
}

std::string request_for(const ParamRow& row, const std::string& path, const std::string& value) {
  const std::string pair = std::string(row.name) + "=" + value;
  std::string target = path;
  std::string body;
  if (row.in == In::query) target += "?" + pair;
  if (row.in == In::form) body = pair;
  std::string text = std::string(row.method) + " " + target +
                     " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!body.empty())
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

bool names_parameter(const Answer& answer, const ParamRow& row) {
  const std::string named = row.html ? "<code>" + std::string(row.name) + "</code>"
                                     : "\"field\":\"" + std::string(row.name) + "\"";
  return answer.body.find(named) != std::string::npos;
}

// A server on `backend` with one stored result; what each row answered
// with `value`.
struct Site {
  std::string target;
  std::unique_ptr<LiveServer> server;
  std::string id;
  std::string model;
};

bool open_site(Backend backend, Site* site, std::string* why_not) {
  site->target = fresh_database(backend, why_not);
  if (site->target.empty()) return false;
  site->server = std::make_unique<LiveServer>(site->target, ServerRun{{"--rate", "1000"}, true});
  if (!site->server->started()) {
    *why_not = "the server did not start: " + site->server->start_output;
    return false;
  }
  const Answer created = http_exchange(site->server->port, numbered_upload(0), true);
  site->id = created_id(created);
  site->model = model_key("Test CPU @ 3.00GHz");
  return !site->id.empty();
}

TEST(Parameters, ValuesNoBackendHoldsAsTextAreRefusedAlikeOnBoth) {
  Site sites[2];
  std::string why_not;
  ASSERT_TRUE(open_site(Backend::sqlite, &sites[0], &why_not)) << why_not;
  if (!open_site(Backend::postgresql, &sites[1], &why_not)) GTEST_SKIP() << why_not;
  const std::vector<ParamRow> rows = every_parameter();
  for (const char* value : {"%00", "a%00b", "%ff", "%c3%28"}) {
    const bool nul = std::string(value).find("%00") != std::string::npos;
    for (const ParamRow& row : rows) {
      SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.name + "=" + value);
      Answer answers[2];
      for (int i = 0; i < 2; ++i) {
        const std::string path = filled(row.path, sites[i].id, sites[i].model);
        answers[i] = http_exchange(sites[i].server->port, request_for(row, path, value), true);
      }
      EXPECT_EQ(answers[0].status, answers[1].status) << answers[1].text;
      for (const Answer& a : answers) {
        EXPECT_LT(a.status, 500) << a.text;
        if (nul) {
          EXPECT_EQ(a.status, 400) << a.text;
        }
        if (a.status == 400) {
          EXPECT_TRUE(names_parameter(a, row)) << a.body;
        }
      }
    }
  }
  // The API's version is a TEXT column on PostgreSQL: bytes that are not
  // UTF-8 are refused by name on both backends.
  for (Site& site : sites) {
    const Answer answer = http_exchange(
        site.server->port,
        "GET /api/v1/submissions?version=%ff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        true);
    EXPECT_EQ(answer.status, 400) << answer.text;
    EXPECT_NE(answer.body.find("\"field\":\"version\""), std::string::npos) << answer.body;
  }
  for (Site& site : sites) {
    EXPECT_EQ(site.server->stop(), 0);
    const std::string log = file_text(site.server->stderr_file);
    EXPECT_EQ(log.find(": error: "), std::string::npos) << log;
  }
}

// The holes of the paths: an id or model key no result can have is not
// found, on both backends alike.
TEST(Parameters, PathHolesNoResultCanHaveAreNotFound) {
  Site sites[2];
  std::string why_not;
  ASSERT_TRUE(open_site(Backend::sqlite, &sites[0], &why_not)) << why_not;
  if (!open_site(Backend::postgresql, &sites[1], &why_not)) GTEST_SKIP() << why_not;
  for (const char* path : {"/api/v1/submissions/%00", "/api/v1/submissions/%ff", "/results/%00",
                           "/results/%ff", "/results/%00/remove", "/cpus/%00", "/cpus/%ff"}) {
    for (Site& site : sites) {
      const Answer answer = http_exchange(
          site.server->port,
          std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
      EXPECT_EQ(answer.status, 404) << path << "\n" << answer.text;
    }
  }
}

}  // namespace
