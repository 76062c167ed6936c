// /healthz against the real server whose writes fail for real: once an
// upload's write has failed it answers 503 until one is stored again, while
// reads go on being served. A database that fails answers 503 on every
// route that needs it, never 404 as for a missing result, and the log
// line says why in the database's own words. A PostgreSQL gone silent is
// told within two seconds, to every monitor at once without one more
// database connection (before: /healthz waited on a pooled connection for
// the handling deadline, and said "ok" once the stall was over), and one
// that cannot be reached within the probe's next round.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "live_server.h"
#include "test_db.h"

namespace {

// How long the probe may take to find a fault: its interval, then its own
// query, on a slow machine.
constexpr int kProbeBoundMs = 5000;

Answer get(const LiveServer& server, const std::string& target) {
  return http_exchange(server.port, http_request("GET", target), true);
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

// The full disk's answers are what the database holds: the upload told
// 503 is not stored, the removals told 503 ("try again", a page for the
// form) removed nothing, and sent again once there is room they remove.
TEST(Health, AFailedWriteMakesIt503UntilAnUploadIsStoredAgain) {
  const std::string database = fresh_sqlite();
  LiveServer server(database, {{"--rate", "1000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const Answer created = upload(server, 0);
  ASSERT_EQ(created.status, 201);
  const std::string id = json_text(created.body, "id");
  const std::string token = json_text(created.body, "delete_token");
  const std::string removals[] = {
      http_request("DELETE", "/api/v1/submissions/" + id + "?token=" + token),
      http_request("POST", "/results/" + id + "/remove", "token=" + token)};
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
  for (const std::string& removal : removals) {
    const Answer refused = http_exchange(server.port, removal, true);
    EXPECT_EQ(refused.status, 503) << refused.text;
    EXPECT_NE(refused.body.find("try again"), std::string::npos) << refused.body;
  }

  ASSERT_TRUE(limit_file_size(server.pid, before.rlim_cur, nullptr));
  EXPECT_EQ(database_number(database, "SELECT count(*) FROM results"), 1);
  const Answer stored = upload(server, 2);
  EXPECT_EQ(stored.status, 201) << stored.text;
  health = get(server, "/healthz");
  EXPECT_EQ(health.status, 200) << health.text;
  for (const std::string& removal : removals)
    EXPECT_EQ(http_exchange(server.port, removal, true).status, 200);
  EXPECT_EQ(database_number(database, "SELECT count(*) FROM results"), 1);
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
  // The health probe asks once a second; /healthz says what it found.
  Answer health;
  for (int waited_ms = 0; waited_ms < kProbeBoundMs; waited_ms += 100) {
    health = get(server, "/healthz");
    if (health.status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(health.status, 503) << health.text;
  EXPECT_EQ(health.body, "{\"status\":\"database unavailable\"}");
  EXPECT_NE(file_text(server.stderr_file)
                .find("the health check's query failed: no such table: results"),
            std::string::npos);
  const struct {
    std::string request;
    const char* logged;
  } cases[] = {
      {http_request("GET", "/api/v1/submissions/" + id), "reading a result failed"},
      {http_request("DELETE", "/api/v1/submissions/" + id + "?token=" + token),
       "removing a result failed"},
      {http_request("POST", "/results/" + id + "/remove", "token=" + token), "removing a result failed"},
      {http_request("GET", "/api/v1/submissions"), "listing results failed"},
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

// The answer /healthz gives within the probe's bound, or the last one.
Answer health_within_bound(const LiveServer& server, int status) {
  Answer health;
  for (int waited_ms = 0; waited_ms < kProbeBoundMs; waited_ms += 100) {
    health = get(server, "/healthz");
    if (health.status == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return health;
}

TEST(Health, ASilentOrUnreachableDatabaseIsToldWithinTwoSecondsToEveryMonitor) {
  std::string why_not;
  const std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  FaultProxy proxy;
  ASSERT_TRUE(start_fault_proxy(&proxy, target_port(target)));
  {
    LiveServer server(with_port(target, proxy.port), {{}, true});
    ASSERT_TRUE(server.started()) << server.start_output;
    EXPECT_EQ(get(server, "/healthz").status, 200);
    const auto links = [&] {
      std::lock_guard<std::mutex> lock(proxy.mutex);
      return proxy.links.size();
    };
    go_silent(&proxy, true);
    const auto silent = std::chrono::steady_clock::now();
    Answer health;
    for (;;) {
      health = get(server, "/healthz");
      if (health.status != 200 ||
          std::chrono::steady_clock::now() - silent > std::chrono::seconds(10))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Once a second, then 1.5 s of waiting: the machine's slowness aside.
    EXPECT_LT(std::chrono::steady_clock::now() - silent, std::chrono::milliseconds(2500 + 1500));
    EXPECT_EQ(health.status, 503) << health.text;
    EXPECT_EQ(health.body, "{\"status\":\"database not answering\"}");

    constexpr int kMonitors = 32;
    std::vector<std::thread> monitors;
    std::vector<int> statuses(kMonitors);
    const std::size_t links_before = links();
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < kMonitors; ++i)
      monitors.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = get(server, "/healthz").status; });
    for (std::thread& t : monitors) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    for (int status : statuses) EXPECT_EQ(status, 503);
    // The server's own probe opens one a round at most, once the store
    // gave up on a silent connection (its call budget); the monitors
    // would open one each.
    EXPECT_LE(links(), links_before + 2) << "the monitors opened database connections";

    go_silent(&proxy, false);
    EXPECT_EQ(health_within_bound(server, 200).status, 200);

    // Unreachable: every connection cut and new ones refused.
    refuse_connections(&proxy, true);
    cut_all_connections(&proxy);
    health = health_within_bound(server, 503);
    EXPECT_EQ(health.body, "{\"status\":\"database unavailable\"}") << health.text;
    refuse_connections(&proxy, false);
    EXPECT_EQ(health_within_bound(server, 200).status, 200);
    EXPECT_EQ(server.stop(), 0);
  }
  stop_fault_proxy(&proxy);
}

}  // namespace
