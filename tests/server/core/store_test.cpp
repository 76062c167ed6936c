// The stores, SQLite and PostgreSQL alike: catches a stored result that
// reads back with other bytes, a replay that is stored twice, a listing
// in the wrong order or with a wrong filter, a removal with a wrong token,
// a migration that loses data or is applied twice, concurrent inserts that
// are lost or doubled, an insert reported stored whose commit failed, an
// address purge that misses due hashes, forgets newer ones or keeps
// uploads waiting, and a failed call that reads as a missing row or loses
// the database's words for why.

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu_model.h"
#include "digest.h"
#include "result_id.h"
#include "seed.h"
#include "store.h"
#include "store_core.h"
#include "test_db.h"
#include "test_result.h"

namespace {

// A connection of the test's own that holds the write lock on the results
// until it is released: SQLite's database lock, or an exclusive lock on
// PostgreSQL's table (reads go on; the writer's first INSERT waits).
struct LockHolder {
  sqlite3* sqlite = nullptr;
  PGconn* pg = nullptr;
  LockHolder() = default;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }
  bool held() const { return sqlite != nullptr || pg != nullptr; }
  void release() {
    if (sqlite != nullptr) sqlite3_exec(sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(sqlite);
    sqlite = nullptr;
    PQfinish(pg);  // ends the transaction and its lock
    pg = nullptr;
  }
};

bool pg_ok(PGconn* conn, const char* sql) {
  PGresult* r = PQexec(conn, sql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

void hold_write_lock(Backend backend, const std::string& target, LockHolder* lock) {
  if (backend == Backend::sqlite) {
    if (sqlite3_open(target.c_str(), &lock->sqlite) != SQLITE_OK ||
        sqlite3_exec(lock->sqlite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      lock->release();
    return;
  }
  lock->pg = PQconnectdb(target.c_str());
  if (PQstatus(lock->pg) != CONNECTION_OK || !pg_ok(lock->pg, "BEGIN") ||
      !pg_ok(lock->pg, "LOCK TABLE results IN EXCLUSIVE MODE"))
    lock->release();
}

constexpr int64_t kWindowMs = 10 * 60 * 1000;
constexpr int64_t kStartMs = kTestStartMs;

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why_not;
    target_ = fresh_database(GetParam(), &why_not);
    if (target_.empty()) GTEST_SKIP() << why_not;
    reopen();
  }
  void TearDown() override { close(); }

  void reopen() {
    close();
    std::string error;
    opened_ = open_store(target_, &error);
    ASSERT_NE(opened_.store, nullptr) << error;
    ASSERT_STREQ(store_backend_name(opened_.store), backend_name(GetParam()));
  }
  void close() {
    if (opened_.store != nullptr) opened_.ops->close(opened_.store);
    opened_ = {};
  }
  StoreCode insert(const NewResult& r) { return ops()->insert(store(), r, kWindowMs).code; }
  const StoreOps* ops() const { return opened_.ops; }
  Store* store() const { return opened_.store; }

  std::vector<StoredResult> list_all(ListQuery query) {
    std::vector<StoredResult> all, page;
    for (;;) {
      // A failed call may leave the last page as it was: stop, or the same
      // page would be asked for again and again.
      if (const StoreStatus listed = ops()->list(store(), query, &page, nullptr);
          listed.code != StoreCode::ok) {
        ADD_FAILURE() << "list failed: " << listed.cause;
        return all;
      }
      all.insert(all.end(), page.begin(), page.end());
      if (page.size() < static_cast<std::size_t>(query.limit)) return all;
      query.before_ms = page.back().received_ms;
      query.before_id = page.back().id;
    }
  }

  std::string target_;
  OpenStore opened_;
};

void expect_same(const StoredResult& got, const NewResult& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.submission.cpu, want.submission.cpu);
  EXPECT_EQ(got.submission.cpu_cores, want.submission.cpu_cores);
  EXPECT_EQ(got.submission.cpu_threads, want.submission.cpu_threads);
  EXPECT_EQ(got.submission.memory_mb, want.submission.memory_mb);
  EXPECT_EQ(got.submission.operating_system, want.submission.operating_system);
  EXPECT_EQ(got.submission.compiler, want.submission.compiler);
  EXPECT_EQ(got.submission.sarvolin_version, want.submission.sarvolin_version);
  EXPECT_EQ(got.submission.score, want.submission.score);
  EXPECT_EQ(got.submission.duration_ms, want.submission.duration_ms);
  EXPECT_EQ(got.model_key, want.model_key);
  EXPECT_EQ(got.received_ms, want.received_ms);
}

TEST_P(StoreTest, StoredResultsReadBackByteForByte) {
  std::vector<NewResult> results = {
      test_result(1, kStartMs, 1000, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"),
      test_result(UINT64_MAX, kStartMs + 1, 1000, std::string(255, '"')),
      test_result(uint64_t{1} << 63, kStartMs + 2, 0.01, "Chip \xff\xfe\x80 \\ \"q\" \t\n\r"),
      test_result(0x0123456789abcdefull, INT64_MAX, 999999999.99, std::string(255, '\xe9')),
  };
  results[1].submission.operating_system = std::string(255, '\\');
  results[1].submission.compiler = std::string(127, '\x80');
  results[2].submission.memory_mb = INT64_MIN;
  results[2].submission.cpu_cores = -1;
  results[2].submission.duration_ms = INT64_MAX;
  results[3].submission.sarvolin_version = "10.200.3000";
  results[3].submission.compiler = "";
  for (const NewResult& r : results) ASSERT_EQ(insert(r), StoreCode::ok) << r.id;
  reopen();  // from the file or server, not from a cache
  for (const NewResult& r : results) {
    SCOPED_TRACE(r.id);
    StoredResult got;
    ASSERT_EQ(ops()->get(store(), r.id, &got).code, StoreCode::ok);
    expect_same(got, r);
  }
  StoredResult missing;
  EXPECT_EQ(ops()->get(store(), 2, &missing).code, StoreCode::not_found);
  EXPECT_EQ(ops()->healthy(store()).code, StoreCode::ok);
}

TEST_P(StoreTest, ReplayWithinTheWindowIsADuplicate) {
  const NewResult first = test_result(1);
  ASSERT_EQ(insert(first), StoreCode::ok);
  struct Case {
    const char* name;
    uint64_t id;
    int64_t received_ms;
    const char* address;
    StoreCode expected;
  } cases[] = {
      {"same_moment", 2, kStartMs, nullptr, StoreCode::duplicate},
      {"end_of_window", 3, kStartMs + kWindowMs, nullptr, StoreCode::duplicate},
      {"other_address", 4, kStartMs + 1, "198.51.100.7", StoreCode::ok},
      {"after_window", 5, kStartMs + kWindowMs + 1, nullptr, StoreCode::ok},
      // The one stored after the window opens a new one.
      {"again_after", 6, kStartMs + kWindowMs + 2, nullptr, StoreCode::duplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewResult again = test_result(c.id, c.received_ms);
    again.body_digest = first.body_digest;
    if (c.address != nullptr) again.address_hash = hmac_sha256_hex("key", c.address);
    EXPECT_EQ(insert(again), c.expected);
    StoredResult got;
    EXPECT_EQ(ops()->get(store(), c.id, &got).code,
              c.expected == StoreCode::ok ? StoreCode::ok : StoreCode::not_found);
  }
}

TEST_P(StoreTest, ListingIsNewestFirstWithCursorAndFilters) {
  // Equal times are ordered by id, compared as the signed value stored.
  std::vector<NewResult> rows;
  const char* cpus[] = {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "AMD Ryzen 9 5950X 16-Core Processor",
                        "Neoverse-N1"};
  for (uint64_t i = 0; i < 30; ++i) {
    NewResult r = test_result(i * 0x9e3779b97f4a7c15ull + 1, kStartMs + static_cast<int64_t>(i / 4),
                              1000, cpus[i % 3]);
    r.submission.operating_system = i % 2 ? "Linux A" : "Linux B";
    r.submission.compiler = i % 5 ? "GCC 12.2.0" : "clang 16";
    r.submission.sarvolin_version = i % 7 ? "0.1.2" : "0.1.3";
    r.submission.cpu_threads = 8 + static_cast<int64_t>(i % 2) * 8;
    if (i % 6 == 0) r.submission.cpu_cores = 64;  // more cores than threads: held
    rows.push_back(r);
    ASSERT_EQ(insert(r), StoreCode::ok);
  }
  struct Case {
    const char* name;
    ListQuery query;
    bool (*keep)(const NewResult&);
  };
  ListQuery base;
  base.limit = 4;
  Case cases[] = {
      {"shown", base, [](const NewResult& r) { return r.submission.cpu_cores <= r.submission.cpu_threads; }},
      {"with_held", base, [](const NewResult&) { return true; }},
      {"cpu_text", base, [](const NewResult& r) { return r.submission.cpu[0] == 'I' && r.submission.cpu_cores <= r.submission.cpu_threads; }},
      {"cpu_folded", base, [](const NewResult& r) { return r.submission.cpu[0] == 'A' && r.submission.cpu_cores <= r.submission.cpu_threads; }},
      {"os", base, [](const NewResult& r) { return r.submission.operating_system == "Linux A" && r.submission.cpu_cores <= r.submission.cpu_threads; }},
      {"compiler", base, [](const NewResult& r) { return r.submission.compiler == "clang 16"; }},
      {"version", base, [](const NewResult& r) { return r.submission.sarvolin_version == "0.1.3" && r.submission.cpu_cores <= r.submission.cpu_threads; }},
      {"threads", base, [](const NewResult& r) { return r.submission.cpu_threads == 16 && r.submission.cpu_cores <= r.submission.cpu_threads; }},
      {"nothing", base, [](const NewResult&) { return false; }},
  };
  cases[1].query.include_held = true;
  cases[2].query.cpu = "CORE(tm) I7";
  cases[3].query.cpu = "Ryzen 9 5950X 16-Core Processor";
  cases[4].query.os = "Linux A";
  cases[5].query.compiler = "clang 16";
  cases[5].query.include_held = true;
  cases[6].query.version = "0.1.3";
  cases[7].query.threads = 16;
  cases[8].query.cpu = "pentium";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NewResult> expected;
    for (const NewResult& r : rows)
      if (c.keep(r)) expected.push_back(r);
    std::sort(expected.begin(), expected.end(), [](const NewResult& a, const NewResult& b) {
      if (a.received_ms != b.received_ms) return a.received_ms > b.received_ms;
      return static_cast<int64_t>(a.id) > static_cast<int64_t>(b.id);
    });
    const std::vector<StoredResult> got = list_all(c.query);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, expected[i].id) << i;
      EXPECT_EQ(got[i].held, expected[i].submission.cpu_cores > expected[i].submission.cpu_threads);
    }
  }
  ListQuery huge;
  huge.limit = 100000;
  huge.include_held = true;
  std::vector<StoredResult> page;
  ASSERT_EQ(ops()->list(store(), huge, &page, nullptr).code, StoreCode::ok);
  EXPECT_EQ(page.size(), 30u);  // the limit is clamped, not refused
}

TEST_P(StoreTest, RemoveNeedsTheRightToken) {
  const NewResult r = test_result(42);
  ASSERT_EQ(insert(r), StoreCode::ok);
  StoredResult got;
  EXPECT_EQ(ops()->remove(store(), 42, sha256_hex("wrong")).code, StoreCode::not_found);
  EXPECT_EQ(ops()->remove(store(), 42, "").code, StoreCode::not_found);
  EXPECT_EQ(ops()->remove(store(), 43, r.token_hash).code, StoreCode::not_found);
  EXPECT_EQ(ops()->get(store(), 42, &got).code, StoreCode::ok);
  EXPECT_EQ(ops()->remove(store(), 42, r.token_hash).code, StoreCode::ok);
  EXPECT_EQ(ops()->get(store(), 42, &got).code, StoreCode::not_found);
  // Sent again (its reply lost on the way), the removal is told it was
  // made; another token still learns nothing.
  EXPECT_EQ(ops()->remove(store(), 42, r.token_hash).code, StoreCode::ok);
  EXPECT_EQ(ops()->remove(store(), 42, sha256_hex("wrong")).code, StoreCode::not_found);
  EXPECT_EQ(ops()->remove(store(), 43, r.token_hash).code, StoreCode::not_found);
}

// A database that fails every call (its tables gone): each call says
// failed, never "not found" for a row it could not look for, with the
// database's own words for why.
TEST_P(StoreTest, EveryCallThatFailsSaysWhyInTheDatabasesWords) {
  const NewResult r = test_result(1);
  ASSERT_EQ(insert(r), StoreCode::ok);
  std::string error;
  ASSERT_TRUE(execute_sql(target_,
                          "DROP TABLE results; DROP TABLE figure_groups; DROP TABLE cells;"
                          " DROP TABLE facets; DROP TABLE cpu_names",
                          &error))
      << error;
  const auto said = [&](const std::string& table) {
    return GetParam() == Backend::sqlite ? "no such table: " + table
                                         : "relation \"" + table + "\" does not exist";
  };
  StoredResult row;
  std::vector<StoredResult> rows;
  const GroupKey model{r.submission.sarvolin_version, r.model_key, GroupKind::model, "", 0};
  GroupSummary summary;
  std::vector<double> values;
  ScoreRank rank;
  std::vector<MergedCells> cells;
  std::vector<VersionTotals> versions;
  std::vector<Facet> facets;
  std::vector<CpuName> names;
  const struct {
    const char* call;
    StoreStatus status;
    const char* table;
  } cases[] = {
      {"insert", ops()->insert(store(), test_result(2, kStartMs + 1), kWindowMs), "results"},
      {"get", ops()->get(store(), r.id, &row), "results"},
      {"list", ops()->list(store(), ListQuery{}, &rows, nullptr), "results"},
      {"remove", ops()->remove(store(), r.id, r.token_hash), "results"},
      {"purge", ops()->purge_addresses(store(), kStartMs + 10, nullptr), "results"},
      {"healthy", ops()->healthy(store()), "results"},
      {"group", ops()->group(store(), model, &summary), "figure_groups"},
      {"percentiles", ops()->percentiles(store(), model, {50}, &values), "figure_groups"},
      {"rank", ops()->rank(store(), model, 1000, &rank), "figure_groups"},
      {"cells", ops()->cells(store(), CellFilter{r.submission.sarvolin_version}, &cells), "cells"},
      {"versions", ops()->versions(store(), &versions), "figure_groups"},
      {"facets", ops()->facets(store(), r.submission.sarvolin_version, &facets), "facets"},
      {"names", ops()->names(store(), r.submission.sarvolin_version, r.model_key, &names),
       "cpu_names"},
      {"refresh", ops()->refresh_figures(store()), "figure_groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.status.code, StoreCode::failed);
    EXPECT_NE(c.status.cause.find(said(c.table)), std::string::npos) << c.status.cause;
    EXPECT_EQ(c.status.cause.find('\n'), std::string::npos) << c.status.cause;
  }
}

TEST_P(StoreTest, PurgedAddressesNoLongerFindReplays) {
  NewResult old_row = test_result(1);
  NewResult new_row = test_result(2, kStartMs + 1000);
  ASSERT_EQ(insert(old_row), StoreCode::ok);
  ASSERT_EQ(insert(new_row), StoreCode::ok);
  ASSERT_EQ(ops()->purge_addresses(store(), kStartMs + 1000, nullptr).code, StoreCode::ok);
  NewResult replay_old = test_result(3, kStartMs + 2000);
  replay_old.body_digest = old_row.body_digest;
  NewResult replay_new = test_result(4, kStartMs + 2000);
  replay_new.body_digest = new_row.body_digest;
  EXPECT_EQ(insert(replay_old), StoreCode::ok);     // its address was forgotten
  EXPECT_EQ(insert(replay_new), StoreCode::duplicate);  // newer than the cutoff: kept
}

// Counts of rows whose hash is kept, forgotten or wrongly kept after a
// purge at `cutoff_ms`.
struct HashCounts {
  int64_t rows, due_with_hash, newer_with_hash, kept_unchanged;
};

HashCounts hash_counts(const std::string& target, int64_t cutoff_ms) {
  const std::string cutoff = std::to_string(cutoff_ms);
  return {database_number(target, "SELECT count(*) FROM results"),
          database_number(target,
                       "SELECT count(*) FROM results WHERE address_hash IS NOT NULL AND received_ms < " + cutoff),
          database_number(target,
                       "SELECT count(*) FROM results WHERE address_hash IS NOT NULL AND received_ms >= " + cutoff),
          database_number(target,
                       "SELECT count(*) FROM results WHERE address_hash = 'kept' || (id - 1000000)")};
}

// Around the chunk size: nothing due, one short of a chunk, exactly one
// (the next finds nothing), and several with a short last one. Rows purged
// before, and rows from the cutoff on, are there in each.
TEST_P(StoreTest, APurgeForgetsEveryDueHashAndOnlyThose) {
  struct Case {
    const char* name;
    int64_t due;
  } cases[] = {{"none_due", 0},
               {"one_short_of_a_chunk", kPurgeChunkRows - 1},
               {"one_chunk", kPurgeChunkRows},
               {"several_chunks", 2 * kPurgeChunkRows + kPurgeChunkRows / 2}};
  constexpr int64_t kNewer = 7;
  constexpr int64_t kPurgedBefore = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t cutoff = kStartMs + kPurgedBefore + c.due;
    std::string error;
    ASSERT_TRUE(execute_sql(target_, "DELETE FROM results", &error)) << error;
    for (const std::string& sql :
         {seed_rows_sql(GetParam(), 1, kPurgedBefore, kStartMs, ""),
          seed_rows_sql(GetParam(), 1000, c.due, kStartMs + kPurgedBefore, "due"),
          // The first of these is received at the cutoff itself: kept.
          seed_rows_sql(GetParam(), 1000000, kNewer, cutoff, "kept")})
      ASSERT_TRUE(execute_sql(target_, sql, &error)) << error;
    ASSERT_EQ(hash_counts(target_, cutoff).due_with_hash, c.due);
    ASSERT_EQ(ops()->purge_addresses(store(), cutoff, nullptr).code, StoreCode::ok);
    const HashCounts after = hash_counts(target_, cutoff);
    EXPECT_EQ(after.rows, kPurgedBefore + c.due + kNewer);
    EXPECT_EQ(after.due_with_hash, 0);
    EXPECT_EQ(after.newer_with_hash, kNewer);
    EXPECT_EQ(after.kept_unchanged, kNewer);
  }
}

// A purge told to stop ends after the chunk under way, and the next one
// goes on from there: a stop never waits for a long purge.
TEST_P(StoreTest, APurgeToldToStopEndsAfterOneChunk) {
  constexpr int64_t kDue = 3 * kPurgeChunkRows;
  const int64_t cutoff = kStartMs + kDue;
  std::string error;
  ASSERT_TRUE(execute_sql(target_, seed_rows_sql(GetParam(), 1, kDue, kStartMs, "due"), &error))
      << error;
  const std::atomic<bool> stop{true};
  ASSERT_EQ(ops()->purge_addresses(store(), cutoff, &stop).code, StoreCode::ok);
  EXPECT_EQ(hash_counts(target_, cutoff).due_with_hash, kDue - kPurgeChunkRows);
  ASSERT_EQ(ops()->purge_addresses(store(), cutoff, nullptr).code, StoreCode::ok);
  EXPECT_EQ(hash_counts(target_, cutoff).due_with_hash, 0);
}

// Uploads and removals go on committing while many hashes are forgotten:
// not one fails, and several commit in the midst of the purge, which one transaction for
// all its rows would not let happen: then every write sees the due hashes
// either all there or all gone.
TEST_P(StoreTest, WritesCommitWhileALongPurgeRuns) {
  constexpr int64_t kDue = 30 * kPurgeChunkRows;
  const int64_t cutoff = kStartMs + kDue;
  std::string error;
  ASSERT_TRUE(execute_sql(target_, seed_rows_sql(GetParam(), 1, kDue, kStartMs, "due"), &error))
      << error;
  const std::string due_left =
      "SELECT count(*) FROM results WHERE address_hash IS NOT NULL AND received_ms < " +
      std::to_string(cutoff);
  std::atomic<bool> purging{true};
  bool purged = false;
  std::thread purge([&] {
    purged = ops()->purge_addresses(store(), cutoff, nullptr).code == StoreCode::ok;
    purging = false;
  });
  // Each round one upload and one removal of a due row.
  int inserts_amid = 0, removals_amid = 0, failed = 0;
  int64_t removed = 0;
  const auto amid = [&] {
    const int64_t left = database_number(target_, due_left);
    return left > 0 && left < kDue - removed;
  };
  for (uint64_t id = 1u << 30; purging.load(); ++id) {
    const StoreCode status = insert(test_result(id, cutoff + static_cast<int64_t>(id)));
    failed += status != StoreCode::ok;
    inserts_amid += amid();
    const bool gone =
        ops()->remove(store(), static_cast<uint64_t>(kDue - removed), "token").code == StoreCode::ok;
    failed += !gone;
    removed += gone;
    removals_amid += gone && amid();
  }
  purge.join();
  ASSERT_TRUE(purged);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(inserts_amid, 3);
  EXPECT_GE(removals_amid, 3);
  const HashCounts after = hash_counts(target_, cutoff);
  EXPECT_EQ(after.due_with_hash, 0);
  EXPECT_EQ(after.newer_with_hash, after.rows - (kDue - removed));  // the uploads keep theirs
}

TEST_P(StoreTest, HeldResultsAreHiddenAndReleasedWhenPeersCatchUp) {
  uint64_t id = 1;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(insert(test_result(id++, kStartMs + i, 1000)), StoreCode::ok);
  const uint64_t odd_id = id++;
  ASSERT_EQ(insert(test_result(odd_id, kStartMs + 100, 2000)), StoreCode::ok);
  StoredResult odd;
  ASSERT_EQ(ops()->get(store(), odd_id, &odd).code, StoreCode::ok);
  EXPECT_TRUE(odd.held);
  EXPECT_NE(odd.held_reason.find("median 1000.00"), std::string::npos) << odd.held_reason;
  const GroupKey chip{"0.1.2", "chip", GroupKind::model, "", 0};
  GroupSummary figures;
  ASSERT_EQ(ops()->group(store(), chip, &figures).code, StoreCode::ok);
  EXPECT_EQ(figures.counted, 10);
  EXPECT_EQ(figures.held, 1);
  EXPECT_EQ(figures.best, 1000);
  ListQuery shown;
  std::vector<StoredResult> page;
  ASSERT_EQ(ops()->list(store(), shown, &page, nullptr).code, StoreCode::ok);
  EXPECT_EQ(page.size(), 10u);
  // Shown scores on both sides (each within six spreads when it comes)
  // widen the spread to 1.4826 * 299 = 443: 2000 is plausible now.
  for (int i = 0; i < 10; ++i) {
    for (double score : {701.0, 1299.0}) {
      const uint64_t peer = id++;
      ASSERT_EQ(insert(test_result(peer, kStartMs + 200 + i, score)), StoreCode::ok);
      StoredResult row;
      ASSERT_EQ(ops()->get(store(), peer, &row).code, StoreCode::ok);
      ASSERT_FALSE(row.held) << row.held_reason;
    }
  }
  ASSERT_EQ(ops()->get(store(), odd_id, &odd).code, StoreCode::ok);
  EXPECT_FALSE(odd.held);
  EXPECT_EQ(odd.held_reason, "");
  ASSERT_EQ(ops()->group(store(), chip, &figures).code, StoreCode::ok);
  EXPECT_EQ(figures.held, 0);
  EXPECT_EQ(figures.best, 2000);
  EXPECT_EQ(figures.best_id, odd_id);
  // Another model's figures stay apart.
  EXPECT_EQ(ops()->group(store(), {"0.1.2", "other", GroupKind::model, "", 0}, &figures).code,
            StoreCode::not_found);
}

// The writer against a seeded site of ordinary machines: a made-up score is
// held whether its model is new or has hundreds of results, and more
// ordinary machines, uploaded one by one, are not.
TEST_P(StoreTest, AMadeUpScoreIsHeldAndOrdinaryMachinesAreNot) {
  std::string error;
  ASSERT_TRUE(insert_results(target_, generate_results(20000, 1), &error)) << error;
  reopen();  // a writer that has not read the ceilings yet
  auto upload = [&](uint64_t id, const std::string& cpu, double score, int64_t threads) {
    NewResult r = test_result(id, kStartMs + static_cast<int64_t>(id), score, cpu);
    r.submission.sarvolin_version = "1.10.0";
    r.submission.cpu_threads = threads;
    r.submission.cpu_cores = std::max<int64_t>(threads / 2, 1);
    EXPECT_EQ(insert(r), StoreCode::ok);
    StoredResult row;
    EXPECT_EQ(ops()->get(store(), id, &row).code, StoreCode::ok);
    return row;
  };
  const StoredResult fresh = upload(1, "Intel(R) Core(TM) i3-1005G1 CPU", 999999999.0, 8);
  EXPECT_TRUE(fresh.held);
  EXPECT_NE(fresh.held_reason.find("per thread"), std::string::npos) << fresh.held_reason;
  EXPECT_TRUE(upload(2, "AMD Ryzen 5 3600 6-Core Processor", 999999999.0, 12).held);
  uint64_t id = 10;
  for (const StoredResult& g : generate_results(300, 99)) {
    if (g.held || g.submission.sarvolin_version != "1.10.0") continue;
    const StoredResult row =
        upload(id++, g.submission.cpu, g.submission.score, g.submission.cpu_threads);
    EXPECT_FALSE(row.held) << row.submission.cpu << ": " << row.held_reason;
  }
  EXPECT_GT(id, 150u);
}

// More held rows than are looked at again at once: as the peers widen,
// every one of them is released, the older ones once the newer are gone.
TEST_P(StoreTest, EveryHeldRowIsReleasedOnceItsPeersCatchUp) {
  uint64_t id = 1;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(insert(test_result(id++, kStartMs + i, 1000)), StoreCode::ok);
  constexpr int kHeld = 150;
  for (int i = 0; i < kHeld; ++i) ASSERT_EQ(insert(test_result(id++, kStartMs + 100 + i, 2000)), StoreCode::ok);
  const std::string held = "SELECT count(*) FROM results WHERE held = 1 AND score = 2000";
  ASSERT_EQ(database_number(target_, held), kHeld);
  for (int i = 0; i < 12; ++i)
    for (double score : {701.0, 1299.0})
      ASSERT_EQ(insert(test_result(id++, kStartMs + 1000 + i, score)), StoreCode::ok);
  EXPECT_EQ(database_number(target_, held), 0);
  ScoreRank rank;
  ASSERT_EQ(ops()->rank(store(), {"0.1.2", "chip", GroupKind::model, "", 0}, 2000, &rank).code,
            StoreCode::ok);
  EXPECT_EQ(rank.equal, kHeld);
}

TEST_P(StoreTest, ManyThreadsInsertingAtOnceLoseAndDoubleNothing) {
  constexpr int kThreads = 64;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const uint64_t id = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(k + 1);
        NewResult r = test_result(id, kStartMs + k, 1000, "Chip " + std::to_string(t % 4));
        r.address_hash = hmac_sha256_hex("key", std::to_string(t));
        if (insert(r) == StoreCode::ok) ++stored;
        // Every thread sends each body twice: the second is a replay.
        if (insert(r) != StoreCode::duplicate) ++stored;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored.load(), kThreads * kEach);
  ListQuery all;
  all.limit = 500;
  all.include_held = true;
  const std::vector<StoredResult> rows = list_all(all);
  std::set<uint64_t> ids;
  for (const StoredResult& r : rows) ids.insert(r.id);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(ids.size(), rows.size());
}

// Inserts that do not wait (the server's uploads) share batches as the
// waiting ones do: each hears exactly once, with the outcome the database
// holds, and a body sent twice in a row is stored once.
TEST_P(StoreTest, InsertsThatDoNotWaitHearTheirOutcomeOnce) {
  constexpr int kBodies = 150;
  struct Heard {
    std::mutex mutex;
    std::condition_variable all_in;
    std::map<uint64_t, std::vector<StoreCode>> outcomes;
    int count = 0;
  } heard;
  struct Sent {
    Heard* heard;
    NewResult row;
  };
  std::vector<Sent> sent;
  sent.reserve(2 * kBodies);
  for (int k = 0; k < kBodies; ++k) {
    NewResult r = test_result(static_cast<uint64_t>(k + 1), kStartMs + k);
    sent.push_back({&heard, r});
    r.id += 1000;  // the same body again under another id: a replay
    sent.push_back({&heard, r});
  }
  const InsertDone done = [](void* context, const StoreStatus& status) {
    Sent* s = static_cast<Sent*>(context);
    std::lock_guard<std::mutex> lock(s->heard->mutex);
    s->heard->outcomes[s->row.id % 1000].push_back(status.code);
    ++s->heard->count;
    s->heard->all_in.notify_all();
  };
  for (Sent& s : sent) ops()->insert_later(store(), &s.row, kWindowMs, done, &s);
  {
    std::unique_lock<std::mutex> lock(heard.mutex);
    ASSERT_TRUE(heard.all_in.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return heard.count == 2 * kBodies; }));
  }
  for (const auto& [id, statuses] : heard.outcomes)
    EXPECT_EQ(statuses, (std::vector<StoreCode>{StoreCode::ok, StoreCode::duplicate}))
        << id;
  ListQuery all;
  all.limit = 500;
  EXPECT_EQ(list_all(all).size(), static_cast<std::size_t>(kBodies));
}

off_t file_size(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// SQLite's log is copied back into the database file by a thread of its
// own: once the commits filled the log, the file must grow by what they
// wrote, and hold it after a reopen.
TEST(SqliteStore, TheLogIsCopiedIntoTheDatabaseAsItFills) {
  std::string why_not;
  const std::string file = fresh_database(Backend::sqlite, &why_not);
  ASSERT_FALSE(file.empty()) << why_not;
  std::string error;
  OpenStore db = open_store(file, &error);
  ASSERT_NE(db.store, nullptr) << error;
  const off_t empty = file_size(file);
  constexpr int kRows = 400;  // commits of one row each: well past a log of 1,000 pages
  for (int k = 0; k < kRows; ++k) {
    const NewResult row = test_result(static_cast<uint64_t>(k + 1), kStartMs + k);
    ASSERT_EQ(db.ops->insert(db.store, row, kWindowMs).code, StoreCode::ok);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (file_size(file) < empty + 200 * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(file_size(file), empty + 200 * 1024) << "the log was never copied back";
  db.ops->close(db.store);
  db = open_store(file, &error);
  ASSERT_NE(db.store, nullptr) << error;
  ListQuery all;
  all.limit = 500;
  std::vector<StoredResult> rows;
  EXPECT_EQ(db.ops->list(db.store, all, &rows, nullptr).code, StoreCode::ok);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  db.ops->close(db.store);
}

// A fault that shows only at COMMIT: a deferred constraint that a poisoned
// row breaks. Every insert that shares the poisoned row's commit must fail,
// with the database's own words for it, and leave nothing behind; the
// others must be stored.
const char* commit_fault_sql(Backend backend) {
  if (backend == Backend::sqlite)
    return "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
           "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id)"
           " DEFERRABLE INITIALLY DEFERRED);"
           "CREATE TRIGGER poison AFTER INSERT ON results WHEN NEW.model_key = 'poison'"
           " BEGIN INSERT INTO child VALUES (1); END;";
  return "CREATE FUNCTION poison() RETURNS trigger AS $$ BEGIN"
         " IF NEW.model_key = 'poison' THEN RAISE EXCEPTION 'poisoned commit'; END IF;"
         " RETURN NULL; END $$ LANGUAGE plpgsql;"
         "CREATE CONSTRAINT TRIGGER poison AFTER INSERT ON results"
         " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION poison();";
}

TEST_P(StoreTest, AFailedCommitFailsEveryInsertInIt) {
  std::string error;
  ASSERT_TRUE(execute_sql(target_, commit_fault_sql(GetParam()), &error)) << error;
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  const char* said =
      GetParam() == Backend::sqlite ? "FOREIGN KEY constraint failed" : "poisoned commit";
  std::vector<StoreStatus> outcome(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const int n = t * kEach + k;
        const bool poisoned = n % 40 == 7;
        NewResult r =
            test_result(static_cast<uint64_t>(n + 1), kStartMs + n, 1000, poisoned ? "Poison" : "Chip");
        outcome[static_cast<std::size_t>(n)] = ops()->insert(store(), r, kWindowMs);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int failed = 0;
  for (int n = 0; n < kThreads * kEach; ++n) {
    StoredResult got;
    const bool present =
        ops()->get(store(), static_cast<uint64_t>(n + 1), &got).code == StoreCode::ok;
    const StoreStatus& status = outcome[static_cast<std::size_t>(n)];
    EXPECT_TRUE(status.code == StoreCode::ok || status.code == StoreCode::failed) << n;
    EXPECT_EQ(present, status.code == StoreCode::ok) << n;
    if (n % 40 == 7) {
      EXPECT_EQ(status.code, StoreCode::failed) << n;
    }
    if (status.code == StoreCode::failed) {
      EXPECT_NE(status.cause.find(said), std::string::npos) << n << ": " << status.cause;
    }
    failed += status.code == StoreCode::failed;
  }
  EXPECT_GE(failed, kThreads * kEach / 40);
  // The store goes on after a failed commit.
  EXPECT_EQ(insert(test_result(100000)), StoreCode::ok);
}

// Rows of one batch judge each other: the writer is held at a lock while
// twenty ordinary results and then one far-off one queue up, so all but
// the first (which the writer holds) share one transaction, and the
// far-off one must see the twenty as its peers.
TEST_P(StoreTest, RowsOfOneBatchAreEachOthersPeers) {
  LockHolder lock;
  hold_write_lock(GetParam(), target_, &lock);
  ASSERT_TRUE(lock.held());
  std::vector<std::thread> threads;
  std::vector<StoreCode> outcome(21, StoreCode::failed);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { outcome[static_cast<std::size_t>(i)] = insert(test_result(static_cast<uint64_t>(i + 1), kStartMs + i, 1000 + i)); });
  // Queue order is arrival order; these pauses only order the arrivals.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  threads.emplace_back([&] { outcome[20] = insert(test_result(21, kStartMs + 100, 1e6)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lock.release();  // the writer goes on
  for (std::thread& t : threads) t.join();
  for (StoreCode status : outcome) EXPECT_EQ(status, StoreCode::ok);
  StoredResult far;
  ASSERT_EQ(ops()->get(store(), 21, &far).code, StoreCode::ok);
  EXPECT_TRUE(far.held);
  EXPECT_NE(far.held_reason.find("of 20 earlier results"), std::string::npos) << far.held_reason;
}

// A row the database refuses, by a trigger of the test's own.
const char* refused_row_sql(Backend backend) {
  if (backend == Backend::sqlite)
    return "CREATE TRIGGER refuse BEFORE INSERT ON results WHEN NEW.model_key = 'refused'"
           " BEGIN SELECT RAISE(ABORT, 'refused row'); END";
  return "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN"
         " IF NEW.model_key = 'refused' THEN RAISE EXCEPTION 'refused row'; END IF;"
         " RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER refuse BEFORE INSERT ON results FOR EACH ROW EXECUTE FUNCTION refuse()";
}

// Ten inserts queued behind a held lock share one transaction; `make`
// gives the i-th. Their outcomes, in order.
template <typename Make>
std::vector<StoreStatus> insert_ten_at_once(Backend backend, const std::string& target,
                                            const OpenStore& s, Make make) {
  LockHolder lock;
  hold_write_lock(backend, target, &lock);
  EXPECT_TRUE(lock.held());
  std::vector<std::thread> threads;
  std::vector<StoreStatus> outcome(10);
  std::vector<NewResult> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(make(i));
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      outcome[static_cast<std::size_t>(i)] =
          s.ops->insert(s.store, rows[static_cast<std::size_t>(i)], kWindowMs);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lock.release();
  for (std::thread& t : threads) t.join();
  return outcome;
}

// An insert whose own statement fails fails alone; the others of its
// transaction are stored.
TEST_P(StoreTest, AFailingInsertFailsOnlyItself) {
  std::string error;
  ASSERT_TRUE(execute_sql(target_, refused_row_sql(GetParam()), &error)) << error;
  const std::vector<StoreStatus> outcome =
      insert_ten_at_once(GetParam(), target_, opened_, [](int i) {
        return test_result(static_cast<uint64_t>(100 + i), kStartMs + 1 + i, 1000,
                           i == 4 ? "Refused" : "Chip");
      });
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const StoreStatus& status = outcome[static_cast<std::size_t>(i)];
    EXPECT_EQ(status.code, i == 4 ? StoreCode::failed : StoreCode::ok);
    StoredResult got;
    EXPECT_EQ(ops()->get(store(), static_cast<uint64_t>(100 + i), &got).code,
              i == 4 ? StoreCode::not_found : StoreCode::ok);
  }
  EXPECT_NE(outcome[4].cause.find("refused row"), std::string::npos) << outcome[4].cause;
}

// An id another row holds is no reason to fail: the row gets a new one,
// received when it was, and its upload hears it; the rows of its
// transaction keep theirs.
TEST_P(StoreTest, ATakenIdGetsANewOne) {
  ASSERT_EQ(insert(test_result(5)), StoreCode::ok);
  const std::vector<StoreStatus> outcome =
      insert_ten_at_once(GetParam(), target_, opened_, [](int i) {
        NewResult r = test_result(i == 4 ? 5 : static_cast<uint64_t>(100 + i), kStartMs + 1 + i);
        if (i == 4) r.body_digest = sha256_hex("the body of row 4");
        return r;
      });
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const StoreStatus& status = outcome[static_cast<std::size_t>(i)];
    ASSERT_EQ(status.code, StoreCode::ok) << status.cause;
    if (i != 4) {
      EXPECT_EQ(status.id, static_cast<uint64_t>(100 + i));
    }
  }
  const uint64_t moved = outcome[4].id;
  EXPECT_NE(moved, 5u);
  EXPECT_EQ(id_arrival_ms(moved), kStartMs + 5);
  StoredResult got;
  ASSERT_EQ(ops()->get(store(), moved, &got).code, StoreCode::ok);
  EXPECT_EQ(got.received_ms, kStartMs + 5);
  ASSERT_EQ(ops()->get(store(), 5, &got).code, StoreCode::ok);
  EXPECT_EQ(got.received_ms, kStartMs);
}

// Two server processes sharing one database each have their own writer:
// the same body sent to both at once is still stored only once.
TEST_P(StoreTest, TwoWritersStoreOneBodyOnce) {
  std::string error;
  OpenStore other = open_store(target_, &error);
  ASSERT_NE(other.store, nullptr) << error;
  constexpr int kRounds = 40;
  int stored = 0, duplicates = 0;
  for (int round = 0; round < kRounds; ++round) {
    const NewResult a = test_result(static_cast<uint64_t>(2 * round + 1), kStartMs + round);
    NewResult b = test_result(static_cast<uint64_t>(2 * round + 2), kStartMs + round);
    b.body_digest = a.body_digest;
    StoreCode from_a = StoreCode::failed, from_b = StoreCode::failed;
    std::atomic<int> ready{0};
    std::thread ta([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      from_a = insert(a);
    });
    std::thread tb([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      from_b = other.ops->insert(other.store, b, kWindowMs).code;
    });
    ta.join();
    tb.join();
    stored += (from_a == StoreCode::ok) + (from_b == StoreCode::ok);
    duplicates += (from_a == StoreCode::duplicate) + (from_b == StoreCode::duplicate);
  }
  other.ops->close(other.store);
  EXPECT_EQ(stored, kRounds);
  EXPECT_EQ(duplicates, kRounds);
}

// Two server processes' writers on one PostgreSQL database, each with many
// uploads at once, all received in the same millisecond: 21 random bits
// make some ids collide, and every upload must still be stored, under an
// id of its own that carries its arrival.
TEST(TimeOrderedIds, TwoWritersStoreEveryUploadUnderAnIdOfItsOwn) {
  std::string why_not;
  const std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  std::string error;
  OpenStore stores[2] = {open_store(target, &error), open_store(target, &error)};
  ASSERT_NE(stores[0].store, nullptr) << error;
  ASSERT_NE(stores[1].store, nullptr) << error;
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  std::vector<StoreStatus> outcome(2 * kThreads * kEach);
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      const OpenStore& s = stores[t % 2];
      for (int k = 0; k < kEach; ++k) {
        const int n = t * kEach + k;
        NewResult r = test_result(0, kStartMs, 1000, "Chip " + std::to_string(t % 3));
        r.body_digest = sha256_hex("body " + std::to_string(n));
        outcome[static_cast<std::size_t>(n)] = s.ops->insert(s.store, r, kWindowMs);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> ids;
  for (const StoreStatus& status : outcome) {
    ASSERT_EQ(status.code, StoreCode::ok) << status.cause;
    EXPECT_EQ(id_arrival_ms(status.id), kStartMs);
    ids.insert(status.id);
  }
  EXPECT_EQ(ids.size(), outcome.size());
  EXPECT_EQ(database_number(target, "SELECT count(*) FROM results"),
            static_cast<int64_t>(outcome.size()));
  // Later arrivals take higher ids, so that new rows go to the right end.
  NewResult next = test_result(0, kStartMs + 1);
  next.body_digest = sha256_hex("a later body");
  const StoreStatus later = stores[0].ops->insert(stores[0].store, next, kWindowMs);
  ASSERT_EQ(later.code, StoreCode::ok);
  EXPECT_GT(later.id, *ids.rbegin());
  for (const OpenStore& s : stores) s.ops->close(s.store);
}

// As many connections held at once as the server has handler threads go
// back to the pool and serve the next calls: with fewer kept, a busy site
// opened a connection (a process on PostgreSQL) for nearly every read.
TEST_P(StoreTest, ConnectionsHeldAtOnceAreAllKeptForTheNextCalls) {
  constexpr int kHeldAtOnce = 64;
  std::vector<DbConnection*> held;
  std::string error;
  for (int i = 0; i < kHeldAtOnce; ++i) {
    held.push_back(take_connection(store(), &error));
    ASSERT_NE(held.back(), nullptr) << error;
  }
  const std::set<DbConnection*> first(held.begin(), held.end());
  for (DbConnection* conn : held) give_back(store(), conn);
  held.clear();
  for (int i = 0; i < kHeldAtOnce; ++i) held.push_back(take_connection(store(), &error));
  for (DbConnection* conn : held) {
    EXPECT_EQ(first.count(conn), 1u);
    if (conn != nullptr) give_back(store(), conn);
  }
  std::vector<VersionTotals> versions;
  EXPECT_EQ(ops()->versions(store(), &versions).code, StoreCode::ok);
}

TEST_P(StoreTest, MigrationsRunOnceAndInOrder) {
  EXPECT_EQ(ops()->schema_version(store()), latest_schema_version());
  ASSERT_EQ(insert(test_result(7)), StoreCode::ok);
  reopen();
  EXPECT_EQ(ops()->schema_version(store()), latest_schema_version());
  StoredResult got;
  EXPECT_EQ(ops()->get(store(), 7, &got).code, StoreCode::ok);
  // A second store open on the same database at once (two server processes).
  std::string error;
  OpenStore second = open_store(target_, &error);
  ASSERT_NE(second.store, nullptr) << error;
  EXPECT_EQ(second.ops->get(second.store, 7, &got).code, StoreCode::ok);
  second.ops->close(second.store);
}

// The SQL of a database left by an older server: the schema steps up to
// `version`, that version recorded, and one result whose address hash is
// due for a purge.
std::string old_schema_sql(Backend backend, int version) {
  const bool sqlite = backend == Backend::sqlite;
  std::string sql;
  for (int i = 0; i < kSchemaStepCount && kSchemaSteps[i].version <= version; ++i) {
    sql += sqlite ? kSchemaSteps[i].sqlite : kSchemaSteps[i].postgresql;
    sql += ";";
  }
  const std::string number = std::to_string(version);
  sql += sqlite ? "PRAGMA user_version=" + number + ";"
                : "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                  "INSERT INTO schema_version VALUES (" + number + ");";
  sql += std::string("INSERT INTO results (id, cpu, model_key, cpu_cores, cpu_threads, memory_mb,"
                     " operating_system, compiler, sarvolin_version, score, duration_ms, received_ms,"
                     " held, held_reason, address_hash, body_digest, token_hash) VALUES (5, ") +
         (sqlite ? "'Old chip'" : "'Old chip'::bytea") + ", 'old chip', 2, 4, 1000, " +
         (sqlite ? "'Linux'" : "'Linux'::bytea") + ", " + (sqlite ? "'GCC'" : "'GCC'::bytea") +
         ", '0.1.0', 12.5, 40000, 1000, 0, '', 'a', 'b', 'c')";
  return sql;
}

// The purge's index, holding only the rows that still have a hash.
int64_t purge_index_count(Backend backend, const std::string& target) {
  return database_number(target,
                      backend == Backend::sqlite
                          ? "SELECT count(*) FROM sqlite_master WHERE type = 'index'"
                            " AND tbl_name = 'results' AND sql LIKE '%(received_ms)"
                            " WHERE address_hash IS NOT NULL'"
                          : "SELECT count(*) FROM pg_indexes WHERE tablename = 'results'"
                            " AND indexdef LIKE '%(received_ms) WHERE (address_hash IS NOT NULL)'");
}

TEST_P(StoreTest, AnOlderSchemaIsMigratedWithItsRows) {
  close();
  EXPECT_EQ(purge_index_count(GetParam(), target_), 1);  // a new database has it too
  for (int from = 1; from < latest_schema_version(); ++from) {
    SCOPED_TRACE("from version " + std::to_string(from));
    std::string why_not;
    const std::string old_target = fresh_database(GetParam(), &why_not);
    ASSERT_FALSE(old_target.empty()) << why_not;
    const bool sqlite = GetParam() == Backend::sqlite;
    std::string error;
    ASSERT_TRUE(execute_sql(old_target, old_schema_sql(GetParam(), from), &error)) << error;
    OpenStore migrated = open_store(old_target, &error);
    ASSERT_NE(migrated.store, nullptr) << error;
    EXPECT_EQ(migrated.ops->schema_version(migrated.store), latest_schema_version());
    StoredResult got;
    ASSERT_EQ(migrated.ops->get(migrated.store, 5, &got).code, StoreCode::ok);
    EXPECT_EQ(got.submission.cpu, "Old chip");
    EXPECT_EQ(got.submission.score, 12.5);
    EXPECT_EQ(purge_index_count(GetParam(), old_target), 1);
    // The old row's hash is found through the new index and forgotten.
    ASSERT_EQ(migrated.ops->purge_addresses(migrated.store, 2000, nullptr).code, StoreCode::ok);
    EXPECT_EQ(database_number(old_target,
                           "SELECT count(*) FROM results WHERE address_hash IS NOT NULL"),
              0);
    migrated.ops->close(migrated.store);
    // A schema newer than this program's is refused, not run against.
    const std::string newer = sqlite ? "PRAGMA user_version=99" : "UPDATE schema_version SET version = 99";
    ASSERT_TRUE(execute_sql(old_target, newer, &error)) << error;
    OpenStore refused = open_store(old_target, &error);
    EXPECT_EQ(refused.store, nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return std::string(backend_name(param.param));
                         });

TEST(OpenStore, RefusesWhatCannotBeOpened) {
  std::string error;
  EXPECT_EQ(open_store("", &error).store, nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(open_store("/nonexistent-folder/results.db", &error).store, nullptr);
  EXPECT_NE(error.find("/nonexistent-folder/results.db"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(open_store("postgresql://127.0.0.1:1/none?connect_timeout=2", &error).store, nullptr);
  EXPECT_NE(error.find("PostgreSQL"), std::string::npos) << error;
}

// A database this process may read but not change is refused at open with
// one line, rather than failing at the first upload.
TEST(OpenStore, RefusesADatabaseItCannotWrite) {
  std::string why_not;
  const std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  std::string error;
  OpenStore first = open_store(target, &error);
  ASSERT_NE(first.store, nullptr) << error;
  first.ops->close(first.store);
  const std::string name = target.substr(target.rfind('/') + 1);
  ASSERT_TRUE(execute_sql(target, "ALTER DATABASE " + name + " SET default_transaction_read_only = on",
                          &error))
      << error;
  EXPECT_EQ(open_store(target, &error).store, nullptr);
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// SQLite's read-only file and read-only folder, opened by an unprivileged
// user (root may write anything): the child process reports what
// open_store said.
std::string open_error_as_nobody(const std::string& path) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && (nobody == nullptr || setgid(nobody->pw_gid) != 0 ||
                           setuid(nobody->pw_uid) != 0))
      _exit(2);
    std::string error;
    OpenStore opened = open_store(path, &error);
    if (opened.store != nullptr) error = "opened";
    if (write(ends[1], error.data(), error.size()) < 0) _exit(3);
    _exit(0);
  }
  close(ends[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return said;
}

TEST(OpenStore, RefusesAnSqliteFileOrFolderItCannotWrite) {
  if (geteuid() == 0 && getpwnam("nobody") == nullptr) GTEST_SKIP() << "no nobody account";
  std::string why_not;
  const std::string path = fresh_database(Backend::sqlite, &why_not);
  const std::string folder = path.substr(0, path.rfind('/')) + "/read-only";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const passwd* nobody = getpwnam("nobody");
  const auto give = [&](const std::string& p) {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  };
  const std::string file = folder + "/results.db";
  std::string error;
  {
    OpenStore made = open_store(file, &error);
    ASSERT_NE(made.store, nullptr) << error;
    made.ops->close(made.store);
  }
  give(folder);
  give(file);
  struct Case {
    const char* name;
    mode_t folder_mode, file_mode;
    const char* said;
  } cases[] = {{"file", 0755, 0444, "is read-only"}, {"folder", 0555, 0644, "is not writable"}};
  // The parent folder too lets the unprivileged child through.
  ASSERT_EQ(chmod(path.substr(0, path.rfind('/')).c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    const std::string said = open_error_as_nobody(file);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
  }
  chmod(folder.c_str(), 0755);
}

}  // namespace
