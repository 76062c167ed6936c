// The handling deadline against a PostgreSQL that goes silent behind the
// fault proxy: every request waiting for it (an upload, an API read, a page)
// is answered 503 within the deadline, the upload's answer not claiming it
// was not stored; the work that ends late is dropped without harm, and its
// commit still lands; a stop waits for the work still out.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "live_server.h"
#include "test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

// The deadline set for the tests, and how far past it an answer may come:
// the timer pass runs ten times a second, the rest is a slow machine's.
constexpr int kDeadlineSeconds = 1;
constexpr auto kAnswerBound = std::chrono::seconds(kDeadlineSeconds + 3);

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

int64_t stored_rows(const std::string& target) {
  return database_number(target, "SELECT count(*) FROM results");
}

struct Late {
  std::string what;
  std::string request;
  bool html;
  Answer answer;
  Clock::duration took{};
};

class HandlingDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    if (!start_proxied_database(&db_, &why_not)) GTEST_SKIP() << why_not;
    target_ = db_.direct;
    server_ = std::make_unique<LiveServer>(
        db_.proxied,
        ServerRun{{"--rate", "1000", "--handling-timeout", std::to_string(kDeadlineSeconds)},
                  true});
    ASSERT_TRUE(server_->started()) << server_->start_output;
  }
  void TearDown() override {
    go_silent(&proxy_, false);
    server_.reset();
    stop_proxied_database(&db_);
  }
  // Sends every request at once, each on its own connection.
  void send_all(std::vector<Late>* late) {
    std::vector<std::thread> clients;
    for (Late& l : *late)
      clients.emplace_back([&] {
        const auto start = Clock::now();
        l.answer = http_exchange(server_->port, l.request, true);
        l.took = Clock::now() - start;
      });
    for (std::thread& t : clients) t.join();
  }

  ProxiedDatabase db_;
  std::string target_;
  FaultProxy& proxy_ = db_.proxy;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(HandlingDeadline, ASilentDatabaseStillGetsEveryClientAnAnswerInTime) {
  const Answer first = http_exchange(server_->port, numbered_upload(0), true);
  ASSERT_EQ(first.status, 201) << first.text;
  go_silent(&proxy_, true);
  // The page reads the change log first, since this server stored a result.
  std::vector<Late> late = {
      {"upload", numbered_upload(1), false, {}, {}},
      {"listing", get_request("/api/v1/submissions"), false, {}, {}},
      {"page", get_request("/results/" + created_id(first)), true, {}, {}},
  };
  send_all(&late);
  for (const Late& l : late) {
    EXPECT_EQ(l.answer.status, 503) << l.what << "\n" << l.answer.text;
    EXPECT_LT(l.took, kAnswerBound) << l.what;
    EXPECT_GE(l.took, std::chrono::milliseconds(kDeadlineSeconds * 1000 - 100)) << l.what;
    EXPECT_EQ(l.answer.header("Content-Type").starts_with("text/html"), l.html) << l.what;
  }
  const std::string& upload = late[0].answer.body;
  EXPECT_NE(upload.find("not known yet"), std::string::npos) << upload;
  EXPECT_NE(upload.find("sending the same request again tells whether it was"),
            std::string::npos)
      << upload;
  EXPECT_NE(late[2].answer.body.find("<header><a class=\"home\" href=\"/\">"), std::string::npos);

  // The work held up comes back late and is dropped; the upload's commit
  // landed, and sending it again tells so.
  go_silent(&proxy_, false);
  const Answer again = http_exchange(server_->port, numbered_upload(1), true);
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(http_exchange(server_->port, get_request("/healthz"), true).status, 200);
  EXPECT_EQ(http_exchange(server_->port, get_request("/api/v1/submissions"), true).status, 200);
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(stored_rows(target_), 2);
}

// The loops have answered every client, but an upload is still in the
// store's writer: a stop waits for it to come back before freeing them.
TEST_F(HandlingDeadline, AStopWaitsForTheWorkStillOut) {
  go_silent(&proxy_, true);
  const Answer late = http_exchange(server_->port, numbered_upload(0), true);
  ASSERT_EQ(late.status, 503) << late.text;
  kill(server_->pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  go_silent(&proxy_, false);
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(stored_rows(target_), 1) << file_text(server_->stderr_file);
}

}  // namespace
