// The real server on a PostgreSQL behind the fault proxy: catches a route
// that answers 404 ("no such result") or 200 for what it could not look
// up while the database cannot be reached or has gone silent, an answer
// later than the handling deadline, a removal form answered with JSON, a
// removal whose reply was lost told "not removed" for a removed result,
// and an upload in doubt told "not stored", or its retry a bare 409.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "fault_proxy.h"
#include "id_text.h"
#include "live_server.h"
#include "test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

// The default handling deadline, and a slow machine's margin over it.
constexpr auto kAnswerBound = std::chrono::seconds(10 + 3);

int64_t id_number(const std::string& text) {
  uint64_t id = 0;
  return parse_id_text(text, &id) ? static_cast<int64_t>(id) : -1;
}

struct Uploaded {
  std::string id;
  std::string token;
};

class Outage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    if (!start_proxied_database(&db_, &why_not)) GTEST_SKIP() << why_not;
    server_ = std::make_unique<LiveServer>(db_.proxied, ServerRun{{"--rate", "1000"}, true});
    ASSERT_TRUE(server_->started()) << server_->start_output;
  }
  void TearDown() override {
    server_.reset();
    stop_proxied_database(&db_);
  }
  Uploaded upload(int i) {
    const Answer created = http_exchange(server_->port, numbered_upload(i), true);
    EXPECT_EQ(created.status, 201) << created.text;
    return {json_text(created.body, "id"), json_text(created.body, "delete_token")};
  }
  int64_t rows() { return database_number(db_.direct, "SELECT count(*) FROM results"); }

  ProxiedDatabase db_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(Outage, EveryRouteThatNeedsTheDatabaseAnswers503InTime) {
  const Uploaded stored = upload(0);
  const struct {
    const char* name;
    void (*fault)(FaultProxy* proxy);
  } faults[] = {
      {"unreachable",
       [](FaultProxy* p) {
         refuse_connections(p, true);
         cut_all_connections(p);
       }},
      {"silent", [](FaultProxy* p) { go_silent(p, true); }},
  };
  const struct {
    std::string request;
    bool html;
  } routes[] = {
      {http_request("GET", "/api/v1/submissions/" + stored.id), false},
      {http_request("GET", "/api/v1/submissions"), false},
      {http_request("DELETE", "/api/v1/submissions/" + stored.id + "?token=" + stored.token), false},
      {http_request("POST", "/results/" + stored.id + "/remove", "token=" + stored.token), true},
      {numbered_upload(1), false},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    f.fault(&db_.proxy);
    std::vector<Answer> answers(std::size(routes));
    std::vector<Clock::duration> took(std::size(routes));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(routes); ++i)
      clients.emplace_back([&, i] {
        const auto start = Clock::now();
        answers[i] = http_exchange(server_->port, routes[i].request, true);
        took[i] = Clock::now() - start;
      });
    for (std::thread& t : clients) t.join();
    for (std::size_t i = 0; i < std::size(routes); ++i) {
      SCOPED_TRACE(routes[i].request.substr(0, routes[i].request.find('\r')));
      EXPECT_EQ(answers[i].status, 503) << answers[i].text;
      EXPECT_LT(took[i], kAnswerBound);
      const bool html = answers[i].header("content-type").starts_with("text/html");
      EXPECT_EQ(html, routes[i].html) << answers[i].head;
      // Nothing was removed or stored, and no answer claims otherwise.
      EXPECT_EQ(answers[i].body.find("removed\":true"), std::string::npos);
    }
    EXPECT_NE(answers[2].body.find("try again"), std::string::npos) << answers[2].body;
    EXPECT_NE(answers[3].body.find("try again"), std::string::npos) << answers[3].body;
    go_silent(&db_.proxy, false);
    refuse_connections(&db_.proxy, false);
    // What was sent meanwhile may reach the database now: none of it stores.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(rows(), 1);
  }
  const Answer got = http_exchange(server_->port,
                                   http_request("GET", "/api/v1/submissions/" + stored.id), true);
  EXPECT_EQ(got.status, 200) << got.text;
}

// The removal's COMMIT reaches the database and its reply is lost: the
// server's removal sent again finds it remembered, and the person is told
// it was removed, by the API and by the form alike.
TEST_F(Outage, ARemovalWhoseReplyWasLostIsToldRemoved) {
  const Uploaded api = upload(0);
  const Uploaded form = upload(1);
  const struct {
    std::string request;
    const char* said;
  } cases[] = {
      {http_request("DELETE", "/api/v1/submissions/" + api.id + "?token=" + api.token),
       "\"removed\":true"},
      {http_request("POST", "/results/" + form.id + "/remove", "token=" + form.token), "is gone"},
  };
  int64_t left = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const int faults_before = db_.proxy.faults_done.load();
    fault_at_commit(&db_.proxy, CommitFault::cut_after, 1);
    const Answer answer = http_exchange(server_->port, c.request, true);
    EXPECT_EQ(db_.proxy.faults_done.load(), faults_before + 1);
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_NE(answer.body.find(c.said), std::string::npos) << answer.body;
    EXPECT_EQ(rows(), --left);
  }
}

// The upload's COMMIT reaches the database, its reply is lost and the
// database then refuses new connections, so the server cannot look: the
// upload is told that its outcome is not known (never "not stored"), and
// the same body sent again once the database is back is told where the
// stored result is, with a removal token that removes it.
TEST_F(Outage, AnUploadInDoubtIsToldSoAndItsRetryWhereItIsStored) {
  upload(0);
  const int faults_before = db_.proxy.faults_done.load();
  refuse_connections(&db_.proxy, true);
  fault_at_commit(&db_.proxy, CommitFault::cut_after, 1);
  const Answer first = http_exchange(server_->port, numbered_upload(1), true);
  EXPECT_EQ(db_.proxy.faults_done.load(), faults_before + 1);
  EXPECT_EQ(first.status, 503) << first.text;
  EXPECT_NE(first.body.find("not known yet"), std::string::npos) << first.body;
  EXPECT_EQ(rows(), 2) << "the commit was to reach the database";
  refuse_connections(&db_.proxy, false);

  const Answer again = http_exchange(server_->port, numbered_upload(1), true);
  EXPECT_EQ(again.status, 409) << again.text;
  const std::string id = json_text(again.body, "id");
  const std::string token = json_text(again.body, "delete_token");
  EXPECT_EQ(json_text(again.body, "url"), "/results/" + id);
  EXPECT_EQ(again.header("location"), "/results/" + id);
  EXPECT_EQ(database_number(db_.direct, "SELECT count(*) FROM results WHERE id = " +
                                            std::to_string(id_number(id)) + " AND token_hash = '" +
                                            sha256_hex(token) + "'"),
            1)
      << again.body;
  EXPECT_EQ(rows(), 2) << "the retry was stored again";
  const Answer removed = http_exchange(
      server_->port, http_request("DELETE", "/api/v1/submissions/" + id + "?token=" + token), true);
  EXPECT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(rows(), 1);
}

}  // namespace
