// /healthz against the real server whose writes fail for real: once an
// upload's write has failed it answers 503 until one is stored again, while
// reads go on being served. A database that fails answers 503 on every
// route that needs it, never 404 as for a missing result, and the log
// line says why in the database's own words.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "live_server.h"
#include "test_db.h"

namespace {

std::string request(const std::string& method, const std::string& target,
                    const std::string& form = "") {
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!form.empty())
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n";
  return text + "\r\n" + form;
}

Answer get(const LiveServer& server, const std::string& target) {
  return http_exchange(server.port, request("GET", target), true);
}

Answer upload(const LiveServer& server, int i) {
  return http_exchange(server.port, numbered_upload(i), true);
}

// A file size limit of 0 makes every write to a file fail with EFBIG, as a
// full disk fails it with ENOSPC, without needing a file system to fill.
// The limit is the running server's own, set from outside (prlimit), so
// that it can be lifted again.
bool limit_file_size(pid_t pid, rlim_t bytes, rlimit* before) {
  rlimit current;
  if (prlimit(pid, RLIMIT_FSIZE, nullptr, &current) != 0) return false;
  if (before != nullptr) *before = current;
  const rlimit next = {bytes, current.rlim_max};
  return prlimit(pid, RLIMIT_FSIZE, &next, nullptr) == 0;
}

TEST(Health, AFailedWriteMakesIt503UntilAnUploadIsStoredAgain) {
  LiveServer server(fresh_sqlite(), {{"--rate", "1000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  ASSERT_EQ(upload(server, 0).status, 201);
  Answer health = get(server, "/healthz");
  EXPECT_EQ(health.status, 200) << health.text;
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}");

  rlimit before;
  ASSERT_TRUE(limit_file_size(server.pid, 0, &before)) << "prlimit on the server refused";
  const Answer failed = upload(server, 1);
  EXPECT_EQ(failed.status, 503) << failed.text;
  EXPECT_NE(failed.body.find("\"field\":\"database\""), std::string::npos) << failed.body;
  health = get(server, "/healthz");
  EXPECT_EQ(health.status, 503) << health.text;
  EXPECT_EQ(health.body, "{\"status\":\"storing results fails\"}");
  // Reading still works, and is still served.
  EXPECT_EQ(get(server, "/api/v1/submissions").status, 200);
  EXPECT_EQ(get(server, "/healthz").status, 503);

  ASSERT_TRUE(limit_file_size(server.pid, before.rlim_cur, nullptr));
  const Answer stored = upload(server, 2);
  EXPECT_EQ(stored.status, 201) << stored.text;
  health = get(server, "/healthz");
  EXPECT_EQ(health.status, 200) << health.text;
  EXPECT_EQ(server.stop(), 0);
}

// The results table dropped under the running server: every call on the
// database fails, and each route answers so.
TEST(Health, ADatabaseThatFailsAnswers503NotNotFoundAndTheLogSaysWhy) {
  const std::string database = fresh_sqlite();
  LiveServer server(database, {{"--rate", "1000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const Answer created = upload(server, 0);
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string id = json_text(created.body, "id");
  const std::string token = json_text(created.body, "delete_token");
  std::string error;
  ASSERT_TRUE(execute_sql(database, "DROP TABLE results", &error)) << error;
  const struct {
    std::string request;
    const char* logged;
  } cases[] = {
      {request("GET", "/api/v1/submissions/" + id), "reading a result failed"},
      {request("DELETE", "/api/v1/submissions/" + id + "?token=" + token),
       "removing a result failed"},
      {request("POST", "/results/" + id + "/remove", "token=" + token), "removing a result failed"},
      {request("GET", "/api/v1/submissions"), "listing results failed"},
      {request("GET", "/healthz"), "the health check's query failed"},
      {numbered_upload(1), "storing a result failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const Answer answer = http_exchange(server.port, c.request, true);
    EXPECT_EQ(answer.status, 503) << answer.text;
    EXPECT_EQ(answer.text.find("no such table"), std::string::npos) << "shown to the client";
    const std::string said = file_text(server.stderr_file);
    EXPECT_NE(said.find(std::string(c.logged) + ": no such table: results"), std::string::npos)
        << said;
  }
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
