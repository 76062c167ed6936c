// The stop's bound on the real server: catches a stop that waits for the
// start's long address purge (before: 41 s for a million rows due) and one
// that waits for a PostgreSQL gone silent (before: until it answered
// again), each past the 30 s a service manager gives before SIGKILL; and
// clients left without an answer when the stop ends.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "live_server.h"
#include "store.h"
#include "test_db.h"
#include "test_result.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stop's own bound (signals.h), and a slow machine's margin on it.
constexpr auto kStopBound = std::chrono::seconds(14);
constexpr auto kStopMargin = std::chrono::seconds(3);

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// The exit status of a stop sent now, and how long it took.
int stop_and_time(LiveServer* server, Clock::duration* took) {
  const auto signalled = Clock::now();
  const int status = server->stop();
  *took = Clock::now() - signalled;
  return status;
}

int64_t hashes_kept(const std::string& database) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM results WHERE address_hash IS NOT NULL", -1,
                         &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    count = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// Half a million rows whose address hashes are due: the purge that starts
// with the server takes many seconds, and a stop ends it after its chunk,
// leaving the rest for the next start.
TEST(Stop, AStopDuringALongPurgeEndsAtOnceAndTheNextStartGoesOn) {
  constexpr int64_t kDue = 500000;
  const std::string database = fresh_sqlite();
  std::string error;
  const OpenStore db = open_store(database, &error);
  ASSERT_NE(db.store, nullptr) << error;
  db.ops->close(db.store);
  ASSERT_TRUE(execute_sql(database, seed_rows_sql(Backend::sqlite, 1, kDue, kTestStartMs, "due"),
                          &error))
      << error;
  const ServerRun run{{"--keep-addresses", "1", "--request-log", "off"}, true};
  int64_t left = kDue;
  {
    LiveServer server(database, run);
    ASSERT_TRUE(server.started()) << server.start_output;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::duration took{};
    EXPECT_EQ(stop_and_time(&server, &took), 0);
    EXPECT_LT(took, std::chrono::seconds(3));
    left = hashes_kept(database);
    EXPECT_GT(left, 0) << "the purge was over before the stop: it tells nothing";
    EXPECT_LT(left, kDue) << "the purge had not begun";
  }
  LiveServer again(database, run);
  ASSERT_TRUE(again.started()) << again.start_output;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(again.stop(), 0);
  EXPECT_LT(hashes_kept(database), left);
}

// PostgreSQL goes silent behind the proxy while an upload, a listing and a
// page wait for it: each client is answered within the stop's own answer
// bound (earlier than the handling deadline of 10 s), and the process
// ends within the stop's bound, saying what it still waited for.
TEST(Stop, AStopWhilePostgresqlIsSilentEndsInTimeAndAnswersEveryClient) {
  std::string why_not;
  const std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  FaultProxy proxy;
  ASSERT_TRUE(start_fault_proxy(&proxy, target_port(target)));
  {
    LiveServer server(with_port(target, proxy.port), {{"--rate", "1000"}, true});
    ASSERT_TRUE(server.started()) << server.start_output;
    const Answer first = http_exchange(server.port, numbered_upload(0), true);
    ASSERT_EQ(first.status, 201) << first.text;
    go_silent(&proxy, true);
    const std::vector<std::string> requests = {numbered_upload(1),
                                               get_request("/api/v1/submissions"),
                                               get_request("/results/" + created_id(first))};
    std::vector<Answer> answers(requests.size());
    std::vector<Clock::time_point> answered(requests.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < requests.size(); ++i)
      clients.emplace_back([&, i] {
        answers[i] = http_exchange(server.port, requests[i], true);
        answered[i] = Clock::now();
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto signalled = Clock::now();
    Clock::duration took{};
    EXPECT_EQ(stop_and_time(&server, &took), 0) << file_text(server.stderr_file);
    for (std::thread& t : clients) t.join();
    EXPECT_LT(took, kStopBound + kStopMargin);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(answers[i].status, 503) << answers[i].text;
      EXPECT_LT(answered[i] - signalled, std::chrono::seconds(8) + kStopMargin);
    }
    // The store gives up on the silent database within its own bound, so
    // the upload is told it was not stored, which it must not be once the
    // database answers again (the stop may come first: then not known).
    const bool not_stored = answers[0].body.find("could not be stored") != std::string::npos;
    EXPECT_TRUE(not_stored || answers[0].body.find("not known yet") != std::string::npos)
        << answers[0].body;
    go_silent(&proxy, false);
    if (not_stored) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(database_number(target, "SELECT count(*) FROM results"), 1);
    }
  }
  go_silent(&proxy, false);
  stop_fault_proxy(&proxy);
}

}  // namespace
