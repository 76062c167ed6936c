// One made-up column added the way a real one is, a row in the column
// table and a schema step (built with SARVOLIN_MADE_UP_COLUMN), on SQLite
// and PostgreSQL: catches a reader or writer of whole rows that does not
// follow the table, so that the new value is lost or the columns after it
// are read shifted. An upload's value must be stored and read back by get
// and list (whose row reader every read of whole rows shares, the pages'
// too), and the seed tool's rows must carry it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_model.h"
#include "result_columns.h"
#include "seed.h"
#include "store.h"
#include "test_db.h"

namespace {

constexpr int64_t kWindowMs = 10 * 60 * 1000;

// Bytes that COPY's text form and SQL quoting must both carry.
const char* const kMadeUp = "tab\there, back\\slash, line\nbreak, 'quote', \xc3\xa9";

NewResult upload(uint64_t id, const std::string& made_up) {
  NewResult r;
  r.id = id;
  r.submission.cpu = "Delta(R) Q7 CPU @ 4.00GHz";
  r.submission.cpu_cores = 6;
  r.submission.cpu_threads = 12;
  r.submission.memory_mb = 31000;
  r.submission.made_up = made_up;
  r.submission.operating_system = "Linux after the made-up column";
  r.submission.compiler = "gcc 14.2.0";
  r.submission.sarvolin_version = "2.0.0";
  r.submission.score = 1234.5;
  r.submission.duration_ms = 70000;
  r.model_key = model_key(r.submission.cpu);
  r.address_hash = "address " + std::to_string(id);
  r.body_digest = "body " + std::to_string(id);
  r.token_hash = "token " + std::to_string(id);
  r.received_ms = 1797000000000 + static_cast<int64_t>(id);
  return r;
}

StoredResult stored(const NewResult& r) {
  StoredResult s;
  s.id = r.id;
  s.submission = r.submission;
  s.model_key = r.model_key;
  s.received_ms = r.received_ms;
  return s;
}

// Every field, the made-up one and those read after it alike.
void expect_same(const StoredResult& got, const StoredResult& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.submission.made_up, want.submission.made_up);
  EXPECT_EQ(got.submission.cpu, want.submission.cpu);
  EXPECT_EQ(got.submission.memory_mb, want.submission.memory_mb);
  EXPECT_EQ(got.submission.operating_system, want.submission.operating_system);
  EXPECT_EQ(got.submission.compiler, want.submission.compiler);
  EXPECT_EQ(got.submission.sarvolin_version, want.submission.sarvolin_version);
  EXPECT_EQ(got.submission.score, want.submission.score);
  EXPECT_EQ(got.submission.duration_ms, want.submission.duration_ms);
  EXPECT_EQ(got.received_ms, want.received_ms);
  EXPECT_EQ(got.held, want.held);
  EXPECT_EQ(got.held_reason, want.held_reason);
}

class MadeUpColumn : public ::testing::TestWithParam<Backend> {};

TEST_P(MadeUpColumn, EveryReaderAndWriterFollowsTheTable) {
  ASSERT_NE(column_names(ColumnSet::every).find("made_up"), std::string::npos)
      << "built without the made-up column";
  std::string why_not;
  const std::string target = fresh_database(GetParam(), &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  std::string error;
  OpenStore store = open_store(target, &error);
  ASSERT_NE(store.store, nullptr) << error;

  // An upload, through the store's writer.
  const NewResult uploaded = upload(1, kMadeUp);
  ASSERT_EQ(store.ops->insert(store.store, uploaded, kWindowMs).code, StoreCode::ok);
  // A seeded row, through the seed tool's own writer.
  StoredResult seeded = stored(upload(2, std::string(kMadeUp) + " seeded"));
  seeded.held = true;
  seeded.held_reason = "Held by the seed.";
  ASSERT_TRUE(insert_results(target, {seeded}, &error)) << error;
  const std::vector<StoredResult> want = {stored(uploaded), seeded};

  for (const StoredResult& w : want) {
    SCOPED_TRACE("get " + std::to_string(w.id));
    StoredResult got;
    ASSERT_EQ(store.ops->get(store.store, w.id, &got).code, StoreCode::ok);
    expect_same(got, w);
  }
  ListQuery all;
  all.include_held = true;
  std::vector<StoredResult> listed;
  ASSERT_EQ(store.ops->list(store.store, all, &listed, nullptr).code, StoreCode::ok);
  ASSERT_EQ(listed.size(), want.size());
  expect_same(listed[0], want[1]);  // newest first
  expect_same(listed[1], want[0]);
  store.ops->close(store.store);
}

INSTANTIATE_TEST_SUITE_P(Backends, MadeUpColumn,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return std::string(backend_name(param.param));
                         });

}  // namespace
