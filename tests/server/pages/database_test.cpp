// The pages over a real database, SQLite and PostgreSQL alike: catches a
// column read with other bytes or type than the store wrote, an upload,
// removal or hold that the pages miss (a change made elsewhere too), many
// rows written at once that do not all show, a PostgreSQL commit that
// becomes visible after a later one, seeded data whose figures differ
// from the fixture's, answers kept past a change made elsewhere, and a
// failed read of the change log that is not told or loses the database's
// words for why.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "escape.h"
#include "fixture.h"
#include "html.h"
#include "id_text.h"
#include "pages.h"
#include "seed.h"
#include "store.h"
#include "store_operator.h"
#include "test_db.h"
#include "test_result.h"

namespace {

constexpr int64_t kWindowMs = 10 * 60 * 1000;

// An upload of one model, its CPU text not UTF-8, on a version of its own.
NewResult upload(uint64_t id, double score, const std::string& token) {
  NewResult r = test_result(id, 1797000000000 + static_cast<int64_t>(id), score,
                            "Gamma(TM) Z3 CPU @ 2.00GHz \xFF");
  r.submission.sarvolin_version = "3.0.0";
  r.token_hash = sha256_hex(token);
  return r;
}

bool has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

// As board_shows_soon, for the page of the result `id`.
bool result_shows_soon(Pages* pages, uint64_t id, std::string_view text);

// Changes made outside the program show after the next poll of the change
// log, a quarter of a second; this waits well beyond that.
bool board_shows_soon(Pages* pages, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has(serve_leaderboard(pages, {}).body, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool result_shows_soon(Pages* pages, uint64_t id, std::string_view text) {
  const std::string id_form = id_text(id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has(serve_result(pages, {id_form, ""}).body, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PagesDatabase : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why_not;
    target_ = fresh_database(GetParam(), &why_not);
    if (target_.empty()) GTEST_SKIP() << why_not;
    std::string error;
    store_ = open_store(target_, &error);
    ASSERT_NE(store_.store, nullptr) << error;
  }
  void TearDown() override {
    close_pages(pages_);
    if (store_.store != nullptr) store_.ops->close(store_.store);
  }
  void open() {
    std::string error;
    pages_ = open_pages(store_, &error);
    ASSERT_NE(pages_, nullptr) << error;
  }
  // An export comes in pieces; the tests read it whole.
  PageAnswer get_board(std::string_view query = "") {
    PageAnswer board = serve_leaderboard(pages_, {"", query});
    if (board.pieces.next != nullptr) {
      EXPECT_TRUE(drain_pieces(board.pieces, &board.body));
    }
    return board;
  }
  PageAnswer get_result(uint64_t id) { return serve_result(pages_, {id_text(id), ""}); }
  PageAnswer get_model(std::string_view key) { return serve_model(pages_, {key, ""}); }

  std::string target_;
  OpenStore store_;
  Pages* pages_ = nullptr;
};

TEST_P(PagesDatabase, SeededRowsGiveTheFixtureFigures) {
  std::string error;
  ASSERT_TRUE(insert_results(target_, fixture_results(), &error)) << error;
  open();
  PageAnswer board = get_board("format=csv");
  ASSERT_EQ(board.status, 200);
  EXPECT_TRUE(has(board.body, "\r\nalpha x1,11,600.00,200.00,1000.00,1100.00," + id_text(11)));
  EXPECT_TRUE(has(get_board().body, "summarises 14 results of sarvolin 1.10.0 in 4 CPU models"));
  PageAnswer beta = get_result(12);
  ASSERT_EQ(beta.status, 200);
  EXPECT_TRUE(has(beta.body, "Beta Y2 \xEF\xBF\xBD\xEF\xBF\xBD"));  // bytes kept, shown as U+FFFD
  PageAnswer hostile = get_result(13);
  EXPECT_TRUE(has(hostile.body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_FALSE(has(hostile.body, "<script>"));
  PageAnswer held = get_result(15);
  EXPECT_TRUE(has(held.body, "This result is held back: Its score is far above"));
}

TEST_P(PagesDatabase, FollowsUploadsRemovalsAndHolds) {
  open();
  EXPECT_TRUE(has(get_board().body, "No results yet"));
  for (uint64_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(
        store_.ops->insert(store_.store,
                           upload(id, 1000.0 * static_cast<double>(id), "t" + std::to_string(id)),
                           kWindowMs).code,
        StoreCode::ok);
    pages_note_write(pages_);  // as the program does after each upload
  }
  PageAnswer board = get_board();
  EXPECT_TRUE(has(board.body, "summarises 3 results of sarvolin 3.0.0"));
  EXPECT_TRUE(has(board.body, "data-label=\"Median\">2000.00<"));
  EXPECT_EQ(get_result(2).status, 200);

  ASSERT_EQ(store_.ops->remove(store_.store, 2, sha256_hex("t2")).code, StoreCode::ok);
  pages_note_write(pages_);
  EXPECT_EQ(get_result(2).status, 404);
  EXPECT_TRUE(has(get_board().body, "data-label=\"Median\">2000.00<"));  // (1000 + 3000) / 2

  // The operator's command holds one: another process on the database.
  std::string error;
  OperatorStore* op = open_operator_store(target_, &error);
  ASSERT_NE(op, nullptr) << error;
  EXPECT_EQ(operator_hold(op, 3, "Checked by hand.").code, StoreCode::ok);
  close_operator_store(op);
  EXPECT_TRUE(board_shows_soon(pages_, "summarises 1 result of sarvolin 3.0.0"));
  EXPECT_TRUE(result_shows_soon(pages_, 3, "held back: Checked by hand."));
  board = get_board();
  EXPECT_TRUE(has(board.body, "1 result held back."));
}

TEST_P(PagesDatabase, ManyRowsWrittenAtOnceShowAtOnce) {
  open();
  std::string error;
  std::vector<StoredResult> many = generate_results(7000, 42);
  ASSERT_TRUE(insert_results(target_, many, &error)) << error;
  std::size_t counted_newest = 0;
  for (const StoredResult& r : many) {
    counted_newest += !r.held && r.submission.sarvolin_version == "1.10.0";
  }
  EXPECT_TRUE(board_shows_soon(pages_,
                         "summarises " + format_count(counted_newest) +
                             " results of sarvolin 1.10.0"));
  EXPECT_EQ(get_result(many.back().id).status, 200);
}

// The first row of the default leaderboard's table, as HTML.
std::string first_row(const std::string& board) {
  const std::size_t start = board.find("<tr class=\"model");
  if (start == std::string::npos) return "";
  return board.substr(start, board.find("</tr>", start) - start);
}

// A seeded site of ordinary machines and one invented upload through the
// writer: whether it names a new model or a known one, a version nobody
// runs or the established one, with a score no machine reaches or one just
// above the leader's, the default leaderboard's version and first row
// stay as they were.
TEST_P(PagesDatabase, OneInventedUploadCannotTakeTheDefaultBoardsFirstRow) {
  std::string error;
  const std::vector<StoredResult> seeded = generate_results(3000, 7);
  ASSERT_TRUE(insert_results(target_, seeded, &error)) << error;
  std::map<std::string, std::size_t> counts;
  std::map<std::string, std::string> cpu_of;
  for (const StoredResult& r : seeded) {
    if (r.submission.sarvolin_version != "1.10.0") continue;
    ++counts[r.model_key];
    cpu_of[r.model_key] = r.submission.cpu;
  }
  const auto known = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
    return a.second < b.second;
  });
  open();
  const std::string before = get_board().body;
  const std::string leader = first_row(before);
  ASSERT_NE(leader, "");
  ASSERT_TRUE(has(before, "results of sarvolin 1.10.0 in"));
  const std::size_t median_at = leader.find("data-label=\"Median\">") + 20;
  const double leader_median = std::stod(leader.substr(median_at));
  struct Case {
    const char* name;
    std::string cpu;
    const char* version;
    double score;
  };
  const Case cases[] = {
      {"new_model_new_version", "Invented(R) Q9 CPU", "99.0.0", 999999999.0},
      {"new_model_old_version", "Invented(R) Q9 CPU", "1.10.0", 999999999.0},
      {"known_model_new_version", cpu_of[known->first], "99.0.0", 999999999.0},
      {"known_model_old_version", cpu_of[known->first], "1.10.0", 999999999.0},
      {"new_model_new_version_near", "Invented(R) Q8 CPU", "98.0.0", leader_median * 1.5},
      {"new_model_old_version_near", "Invented(R) Q8 CPU", "1.10.0", leader_median * 1.5},
      {"known_model_new_version_near", cpu_of[known->first], "97.0.0", leader_median * 1.5},
      {"known_model_old_version_near", cpu_of[known->first], "1.10.0", leader_median * 1.5},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewResult r = test_result(id, 1797000000000 + static_cast<int64_t>(id), c.score, c.cpu);
    r.submission.sarvolin_version = c.version;
    ASSERT_EQ(store_.ops->insert(store_.store, r, kWindowMs).code, StoreCode::ok);
    pages_note_write(pages_);
    const std::string board = get_board().body;
    EXPECT_TRUE(has(board, "results of sarvolin 1.10.0 in"));
    EXPECT_EQ(first_row(board), leader);
    // A version of its own is judged by the established version's ceiling.
    if (c.score > 1e8) {
      EXPECT_TRUE(has(get_result(id).body, "This result is held back"));
    }
    ++id;
  }
}

TEST_P(PagesDatabase, ReadersBesideTheWriter) {
  constexpr int kReaders = 3;
  constexpr uint64_t kUploads = 60;
  open();
  const std::string model_key = url_component(upload(1, 1, "").model_key);
  std::atomic<bool> done{false};
  std::atomic<int> bad_answers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        int status = get_board().status;
        if (status != 200) bad_answers++;
        status = get_model(model_key).status;
        if (status != 200 && status != 404) bad_answers++;
      }
    });
  }
  // EXPECT, not ASSERT: the readers must be stopped and joined.
  for (uint64_t id = 1; id <= kUploads; ++id) {
    EXPECT_EQ(store_.ops->insert(store_.store, upload(id, 1000.0 + static_cast<double>(id), "t"),
                                 kWindowMs).code,
              StoreCode::ok);
    pages_note_write(pages_);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad_answers.load(), 0);
  PageAnswer model = get_model(model_key);
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_TRUE(has(model.body, "summarises 60 results of this model"));
}

// The removal link is opened moments after its upload, often through
// another server on the database: the confirmation reads the row and its
// model's name from the store itself, with no note of the write, and says
// so when the database cannot be read.
TEST_P(PagesDatabase, TheRemovalConfirmationReadsTheStore) {
  open();
  ASSERT_EQ(store_.ops->insert(store_.store, upload(5, 1234.5, "t5"), kWindowMs).code,
            StoreCode::ok);
  const std::string id = id_text(5);
  const PageRequest ask{id, "token=t5"};
  PageAnswer confirm = serve_removal_confirm(pages_, ask);
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_TRUE(has(confirm.body, "<strong>1234.50</strong>"));
  EXPECT_TRUE(has(confirm.body, "<th>Model</th><td>Gamma(TM) Z3 CPU @ 2.00GHz \xEF\xBF\xBD</td>"));
  ASSERT_EQ(store_.ops->remove(store_.store, 5, sha256_hex("t5")).code, StoreCode::ok);
  EXPECT_EQ(serve_removal_confirm(pages_, ask).status, 404);
  std::string error;
  ASSERT_TRUE(execute_sql(target_, "DROP TABLE cpu_names; DROP TABLE results", &error)) << error;
  PageAnswer unreadable = serve_removal_confirm(pages_, ask);
  EXPECT_EQ(unreadable.status, 503) << unreadable.body;
  EXPECT_TRUE(has(unreadable.body, "cannot be read right now"));
}

// A raw insert of a result with this id, in SQL both backends accept.
std::string insert_sql(uint64_t id) {
  std::string n = std::to_string(id);
  return "INSERT INTO results (id, cpu, model_key, cpu_cores, cpu_threads, memory_mb, "
         "operating_system, compiler, sarvolin_version, score, duration_ms, received_ms, held, "
         "held_reason, address_hash, body_digest, token_hash) VALUES (" +
         n + ", 'x', 'late model', 4, 8, 1024, 'os', 'cc', '4.0.0', " + n +
         ", 40000, 1, 0, '', 'a', 'b" + n + "', 'c')";
}

// A change made elsewhere (raw SQL, as another server or an operator)
// moves the pages' generation within the poll interval, so that answers
// kept for a moment are dropped; while the change log cannot be read the
// figures say so, and the pages cannot open on such a store, with the
// database's words on one line.
TEST_P(PagesDatabase, TheChangeLogMovesTheGenerationAndItsFailureIsTold) {
  open();
  const uint64_t before = pages_generation(pages_);
  std::string error;
  ASSERT_TRUE(execute_sql(target_, insert_sql(1), &error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pages_generation(pages_) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pages_keep_current(pages_);
  }
  EXPECT_NE(pages_generation(pages_), before);
  EXPECT_FALSE(pages_figures(pages_).reads_failing);

  ASSERT_TRUE(execute_sql(target_, "DROP TABLE pages_changes", &error)) << error;
  while (!pages_figures(pages_).reads_failing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pages_keep_current(pages_);
  }
  EXPECT_TRUE(pages_figures(pages_).reads_failing);
  Pages* second = open_pages(store_, &error);
  EXPECT_EQ(second, nullptr);
  const char* said = GetParam() == Backend::sqlite ? "no such table: pages_changes"
                                                   : "\"pages_changes\" does not exist";
  EXPECT_NE(error.find(said), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  close_pages(second);
}

TEST(PagesPostgresql, ACommitThatLandsAfterALaterOneIsSeen) {
  std::string why_not;
  std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  std::string error;
  OpenStore store = open_store(target, &error);
  ASSERT_NE(store.store, nullptr) << error;
  Pages* pages = open_pages(store, &error);
  ASSERT_NE(pages, nullptr) << error;
  PGconn* early = PQconnectdb(target.c_str());
  ASSERT_EQ(PQstatus(early), CONNECTION_OK);
  auto run = [](PGconn* db, const std::string& sql) {
    PGresult* r = PQexec(db, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  };
  // The early transaction takes its change-log seq first and commits last.
  ASSERT_TRUE(run(early, "BEGIN"));
  ASSERT_TRUE(run(early, insert_sql(1)));
  ASSERT_TRUE(execute_sql(target, insert_sql(2), &error)) << error;
  // The result page reads the row itself: raw SQL leaves the store's
  // figures (the leaderboard's) as they were.
  EXPECT_TRUE(result_shows_soon(pages, 2, "<h1>Result"));
  EXPECT_EQ(serve_result(pages, {id_text(1), ""}).status, 404);
  ASSERT_TRUE(run(early, "COMMIT"));
  EXPECT_TRUE(result_shows_soon(pages, 1, "<h1>Result"));
  PQfinish(early);
  close_pages(pages);
  store.ops->close(store.store);
}

INSTANTIATE_TEST_SUITE_P(Backends, PagesDatabase,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& test) { return std::string(backend_name(test.param)); });

}  // namespace
