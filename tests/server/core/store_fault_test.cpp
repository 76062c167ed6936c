// The PostgreSQL store behind a fault proxy, in front of the real server
// the tests start: catches an upload answered "failed" whose row was
// stored (its COMMIT's reply lost) or answered "stored" whose row is not
// there (its COMMIT lost), a row stored twice by a retry, a request that
// fails after every connection was cut though the server is up, or after
// the server is back, a removal told other than what the database did,
// and a statement that outlives its timeout.

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "store.h"
#include "test_db.h"
#include "test_result.h"

namespace {

constexpr int64_t kWindowMs = 10 * 60 * 1000;

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    if (!start_proxied_database(&db_, &why_not)) GTEST_SKIP() << why_not;
    target_ = db_.direct;
    std::string error;
    opened_ = open_store(db_.proxied, &error);
    ASSERT_NE(opened_.store, nullptr) << error;
  }
  void TearDown() override {
    if (opened_.store != nullptr) opened_.ops->close(opened_.store);
    stop_proxied_database(&db_);
  }
  StoreCode insert(const NewResult& r) { return opened_.ops->insert(opened_.store, r, kWindowMs).code; }
  int64_t rows_with_id(uint64_t first, uint64_t last) {
    return database_number(target_, "SELECT count(*) FROM results WHERE id BETWEEN " +
                                      std::to_string(first) + " AND " + std::to_string(last));
  }
  // Every kind of call once, each of which must succeed.
  void expect_every_call_works(uint64_t id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(insert(test_result(id)), StoreCode::ok);
    StoredResult got;
    EXPECT_EQ(opened_.ops->get(opened_.store, id, &got).code, StoreCode::ok);
    std::vector<StoredResult> page;
    EXPECT_EQ(opened_.ops->list(opened_.store, ListQuery{}, &page, nullptr).code, StoreCode::ok);
    std::vector<double> median;
    const GroupKey chip{"0.1.2", "chip", GroupKind::model, "", 0};
    EXPECT_EQ(opened_.ops->percentiles(opened_.store, chip, {50}, &median).code, StoreCode::ok);
    EXPECT_EQ(opened_.ops->healthy(opened_.store).code, StoreCode::ok);
  }
  // Several pooled connections, all opened before the fault.
  void fill_the_pool() {
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i)
      readers.emplace_back([this] {
        std::vector<StoredResult> page;
        opened_.ops->list(opened_.store, ListQuery{}, &page, nullptr);
      });
    for (std::thread& t : readers) t.join();
  }

  ProxiedDatabase db_;
  std::string target_;
  FaultProxy& proxy_ = db_.proxy;
  OpenStore opened_;
};

// A first upload holds the writer at a table lock while eight more queue
// up behind it; the fault meets the eight's shared COMMIT. Each gets the
// answer that matches the database, and each row is there exactly once,
// whether the uploads asked for their ids or the store chose them (as for
// the server's uploads).
TEST_F(StoreFaults, ALostCommitOrReplyGetsTheAnswerThatWasStored) {
  struct Case {
    const char* name;
    CommitFault fault;
    bool store_chooses_ids;
  } cases[] = {{"reply_lost", CommitFault::cut_after, false},
               {"commit_lost", CommitFault::swallow, false},
               {"reply_lost_ids_chosen", CommitFault::cut_after, true},
               {"commit_lost_ids_chosen", CommitFault::swallow, true}};
  uint64_t next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PGconn* lock = PQconnectdb(target_.c_str());
    PQclear(PQexec(lock, "BEGIN"));
    PGresult* locked = PQexec(lock, "LOCK TABLE results IN EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
    PQclear(locked);
    const uint64_t first = next_id;
    constexpr int kUploads = 9;
    next_id += kUploads;
    std::vector<NewResult> rows;
    for (int i = 0; i < kUploads; ++i) {
      rows.push_back(test_result(first + static_cast<uint64_t>(i)));
      if (c.store_chooses_ids) rows.back().id = 0;
    }
    std::vector<StoreStatus> outcome(kUploads);
    std::vector<std::thread> threads;
    const auto upload = [&](int i) {
      const std::size_t at = static_cast<std::size_t>(i);
      outcome[at] = opened_.ops->insert(opened_.store, rows[at], kWindowMs);
    };
    threads.emplace_back(upload, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 1; i < kUploads; ++i) threads.emplace_back(upload, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fault_at_commit(&proxy_, c.fault, 2);
    const int faults_before = proxy_.faults_done.load();
    PQfinish(lock);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(proxy_.faults_done.load(), faults_before + 1);
    std::string ids;
    for (int i = 0; i < kUploads; ++i) {
      const StoreStatus& status = outcome[static_cast<std::size_t>(i)];
      EXPECT_EQ(status.code, StoreCode::ok) << i << ": " << status.cause;
      ids += (ids.empty() ? "" : ", ") + std::to_string(static_cast<int64_t>(status.id));
    }
    EXPECT_EQ(database_number(target_, "SELECT count(*) FROM results WHERE id IN (" + ids + ")"),
              kUploads);
    EXPECT_EQ(rows_with_id(first, first + kUploads - 1), c.store_chooses_ids ? 0 : kUploads);
    // A client that sends the same body again learns it is stored.
    EXPECT_EQ(insert(rows[4]), StoreCode::duplicate);
  }
}

// The server ends every session (as a restart does), or the network cuts
// every connection, while the server stays up: no call fails, though
// every pooled connection and the writer's are dead until used.
TEST_F(StoreFaults, EveryConnectionCutCostsNoCall) {
  struct Case {
    const char* name;
    void (*fault)(FaultProxy* proxy, const std::string& target);
  } cases[] = {
      {"network_cuts_all", [](FaultProxy* proxy, const std::string&) { cut_all_connections(proxy); }},
      {"server_ends_all_sessions",
       [](FaultProxy*, const std::string& target) {
         EXPECT_GT(database_number(target,
                                 "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                 " WHERE datname = current_database() AND pid <> pg_backend_pid()"),
                   1);
       }},
  };
  uint64_t id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_every_call_works(id++);
    fill_the_pool();
    c.fault(&proxy_, target_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int round = 0; round < 3; ++round) expect_every_call_works(id++);
  }
}

// While the server cannot be reached, calls fail promptly; the first
// calls once it accepts connections again all succeed.
TEST_F(StoreFaults, CallsSucceedAsSoonAsTheServerIsBack) {
  expect_every_call_works(1);
  fill_the_pool();
  refuse_connections(&proxy_, true);
  cut_all_connections(&proxy_);
  const auto start = std::chrono::steady_clock::now();
  const StoreStatus stored = opened_.ops->insert(opened_.store, test_result(2), kWindowMs);
  StoredResult got;
  const StoreStatus read = opened_.ops->get(opened_.store, 1, &got);
  // A row that is there but cannot be read is no missing row.
  for (const StoreStatus& status : {stored, read}) {
    EXPECT_EQ(status.code, StoreCode::failed);
    EXPECT_NE(status.cause.find("connection"), std::string::npos) << status.cause;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  refuse_connections(&proxy_, false);
  for (uint64_t id = 3; id < 6; ++id) expect_every_call_works(id);
  EXPECT_EQ(rows_with_id(2, 2), 0);
}

// A removal meets each fault the network can give it. What the store
// says must match the database: removed means the row is gone; failed
// means "try again", and the removal sent again once the database answers
// is told the truth, the row gone either way. A lost reply is told as
// removed (the removal is remembered), not as "no such result".
TEST_F(StoreFaults, ARemovalIsToldWhatTheDatabaseDid) {
  enum class Told { removed, failed };
  struct Case {
    const char* name;
    void (*fault)(FaultProxy* proxy);
    Told told;
    bool gone_before_retry;
  } cases[] = {
      {"reply_lost", [](FaultProxy* p) { fault_at_commit(p, CommitFault::cut_after, 1); },
       Told::removed, true},
      {"commit_lost", [](FaultProxy* p) { fault_at_commit(p, CommitFault::swallow, 1); },
       Told::removed, true},
      {"reply_lost_then_unreachable",
       [](FaultProxy* p) {
         refuse_connections(p, true);
         fault_at_commit(p, CommitFault::cut_after, 1);
       },
       Told::failed, true},
      {"unreachable",
       [](FaultProxy* p) {
         refuse_connections(p, true);
         cut_all_connections(p);
       },
       Told::failed, false},
      {"silent", [](FaultProxy* p) { go_silent(p, true); }, Told::failed, false},
  };
  uint64_t id = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NewResult row = test_result(++id);
    ASSERT_EQ(insert(row), StoreCode::ok);
    StoredResult got;
    ASSERT_EQ(opened_.ops->get(opened_.store, id, &got).code, StoreCode::ok);
    const int faults_before = proxy_.faults_done.load();
    c.fault(&proxy_);
    const auto start = std::chrono::steady_clock::now();
    const StoreStatus removed = opened_.ops->remove(opened_.store, id, row.token_hash);
    if (c.gone_before_retry) {
      EXPECT_EQ(proxy_.faults_done.load(), faults_before + 1);
    }
    // Within the handling deadline's 10 s, whatever the fault.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(removed.code, c.told == Told::removed ? StoreCode::ok : StoreCode::failed)
        << removed.cause;
    go_silent(&proxy_, false);
    refuse_connections(&proxy_, false);
    const std::string rows = "SELECT count(*) FROM results WHERE id = " + std::to_string(id);
    EXPECT_EQ(database_number(target_, rows), c.gone_before_retry ? 0 : 1);
    const StoreStatus again = opened_.ops->remove(opened_.store, id, row.token_hash);
    EXPECT_EQ(again.code, StoreCode::ok) << again.cause;
    EXPECT_EQ(database_number(target_, rows), 0);
    EXPECT_EQ(opened_.ops->get(opened_.store, id, &got).code, StoreCode::not_found);
  }
  // Remembering removals tells no stranger anything: another token is
  // still no such result.
  EXPECT_EQ(opened_.ops->remove(opened_.store, id, "another").code, StoreCode::not_found);
}

// A statement that waits past the statement timeout (here for a table
// lock another session holds) is cancelled by the server itself, the call
// fails within its bound with the server's words, and no statement of the
// store's is left waiting there; nothing the failed upload carried is
// stored once the lock goes.
TEST_F(StoreFaults, AStatementPastItsTimeoutIsCancelledOnTheServer) {
  PGconn* lock = PQconnectdb(target_.c_str());
  PQclear(PQexec(lock, "BEGIN"));
  PGresult* locked = PQexec(lock, "LOCK TABLE results IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
  PQclear(locked);
  const auto start = std::chrono::steady_clock::now();
  StoredResult got;
  StoreStatus read;
  std::thread reader([&] { read = opened_.ops->get(opened_.store, 1, &got); });
  const StoreStatus stored = opened_.ops->insert(opened_.store, test_result(1), kWindowMs);
  reader.join();
  for (const StoreStatus& status : {read, stored}) {
    EXPECT_EQ(status.code, StoreCode::failed);
    EXPECT_NE(status.cause.find("statement timeout"), std::string::npos) << status.cause;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6 + 2));
  EXPECT_EQ(database_number(target_,
                            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                            " AND datname = current_database()"),
            0);
  PQfinish(lock);
  EXPECT_EQ(rows_with_id(1, 1), 0);
  expect_every_call_works(2);
}

}  // namespace
