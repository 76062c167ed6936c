// The benchmark's own request code uploads to the real server over TLS,
// against each database: what is stored is what was sent, byte for byte,
// and many clients at once lose or double nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "id_text.h"
#include "live_server.h"
#include "test_db.h"
#include "store.h"
#include "submit/https.h"
#include "submit/submit.h"
#include "support/sample_host.h"

namespace {


// Pairs the host details given to the benchmark's request code with the three texts expected back
// from the store. The numbers need no second copy, since the test compares them with host itself.
struct HostCase {
  const char* what;
  HostInfo host;
  // What the benchmark's escaping leaves of the texts: control bytes other
  // than tab, line feed and carriage return are dropped.
  std::string cpu, operating_system, compiler;
};

// For texts that should arrive unchanged: the expected values are the input's own.
HostCase same(const char* what, const HostInfo& host) {
  return {what, host, host.cpu, host.operating_system, host.compiler};
}

// A case's position matters: the test adds its index to the duration and score it sends, and finds
// the stored row by that duration.
std::vector<HostCase> host_cases() {
  std::vector<HostCase> cases;
  cases.push_back(same("ordinary", sample_host_info("Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz",
                                                    "Debian GNU/Linux 12 (bookworm)",
                                                    "g++ 12.2.0", 8, 8, 32000)));
  cases.push_back(same("quotes and backslashes",
                       sample_host_info("AMD \"Ryzen\" 9 \\ 7950X", "C:\\\"os\\\"", "\"\\\"", 16,
                                        32, 65536)));
  // Also the smallest numbers: one core, one thread and 0 MB.
  cases.push_back(same("tabs, line ends", sample_host_info("a\tb", "line\none\r\ntwo", "c\tc", 1,
                                                           1, 0)));
  // The last text is a lone continuation byte, then a lead byte followed by a bracket instead of
  // its continuation, so neither is valid UTF-8.
  cases.push_back(same("bytes above 0x7f, UTF-8 or not",
                       sample_host_info("Caf\xc3\xa9 \xe2\x84\xa2 CPU", "Latin-1 \xe9\xe8\xff",
                                        "\x80\xc3(", 4, 8, 1)));
  const std::string quotes(255, '"');
  const std::string high(255, '\xfe');
  const std::string backslashes(127, '\\');
  // The memory, 2 to the power 40, needs a 64-bit field all the way: cut to 32 bits it would be
  // stored as 0.
  cases.push_back(same("longest texts, all escaped or high",
                       sample_host_info(quotes.c_str(), high.c_str(), backslashes.c_str(), 65536,
                                        65536, int64_t{1} << 40)));
  // Byte 0x7f is expected to survive while 0x0b after it goes, and the escape sequence loses only
  // its first byte, leaving "[0m" as plain text.
  HostCase dropped{"control bytes are dropped by the client",
                   sample_host_info("x\x01y\x1b[0mz", "os\x7f\x0b", "cc\x0c", 2, 4, 100), "xy[0mz",
                   "os\x7f", "cc"};
  cases.push_back(dropped);
  return cases;
}

// Reads the results straight from the store, not through the server, page by page. If the store
// can't be opened it records a failure and returns no rows, so the caller's own count check fails
// too.
std::vector<StoredResult> all_rows(const std::string& target) {
  std::string error;
  const OpenStore db = open_store(target, &error);
  EXPECT_NE(db.store, nullptr) << error;
  std::vector<StoredResult> rows;
  if (db.store == nullptr) return rows;
  ListQuery query;
  query.limit = 500;
  query.include_held = true;
  for (;;) {
    std::vector<StoredResult> page;
    EXPECT_EQ(db.ops->list(db.store, query, &page, nullptr).code, StoreCode::ok);
    rows.insert(rows.end(), page.begin(), page.end());
    // A short page is the last one. With 1200 rows the pages hold 500, 500 and 200; with exactly
    // 500 a second, empty page ends the loop. Leaving here also means back() below is never called
    // on an empty page.
    if (page.size() < static_cast<std::size_t>(query.limit)) break;
    // The next page continues from the last row's id and time together, as uploads can arrive in
    // the same millisecond.
    query.before_id = page.back().id;
    query.before_ms = page.back().received_ms;
  }
  db.ops->close(db.store);
  return rows;
}

// GoogleTest builds a new fixture for each test and backend, so the tests can compare the whole
// table's row count with their own uploads.
class RoundTrip : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why_not;
    target = fresh_database(GetParam(), &why_not);
    if (target.empty()) GTEST_SKIP() << why_not;
    test_pki();
  }
  std::string target;
};

TEST_P(RoundTrip, TheBenchmarksUploadIsStoredByteForByte) {
  LiveServer server(target, {{"--rate", "1000"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  const std::vector<HostCase> cases = host_cases();
  std::vector<std::string> printed_ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The six cases get durations 40000 to 40005 and scores 4321.5 to 4326.5, which a double holds
    // exactly.
    const std::string request = upload_request(cases[i].host, 4321.5 + static_cast<double>(i),
                                               40000 + i);
    const auto run = run_in_child([&] {
      https_post_bounded("localhost", server.port_text().c_str(), request.c_str(),
                         static_cast<int>(request.size()), kUploadLimits);
    });
    EXPECT_EQ(run.err, "") << cases[i].what;
    printed_ids.push_back(expect_uploaded(run.out));
  }
  const std::vector<StoredResult> rows = all_rows(target);
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const HostCase& c = cases[i];
    // Matched by duration, not by position, so the order in which the store lists rows doesn't
    // matter. With as many rows as cases and a row found for each, none can be doubled.
    const StoredResult* found = nullptr;
    for (const StoredResult& r : rows)
      if (r.submission.duration_ms == static_cast<int64_t>(40000 + i)) found = &r;
    ASSERT_NE(found, nullptr) << c.what;
    if (!printed_ids[i].empty()) {
      EXPECT_EQ(id_text(found->id), printed_ids[i]) << c.what;
    }
    const Submission& s = found->submission;
    EXPECT_EQ(s.cpu, c.cpu) << c.what;
    EXPECT_EQ(s.operating_system, c.operating_system) << c.what;
    EXPECT_EQ(s.compiler, c.compiler) << c.what;
    EXPECT_EQ(s.cpu_cores, c.host.cpu_cores) << c.what;
    EXPECT_EQ(s.cpu_threads, c.host.cpu_threads) << c.what;
    EXPECT_EQ(s.memory_mb, c.host.memory_mb) << c.what;
    EXPECT_EQ(s.sarvolin_version, kVersion) << c.what;
    EXPECT_DOUBLE_EQ(s.score, 4321.5 + static_cast<double>(i)) << c.what;
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST_P(RoundTrip, SixtyFourClientsAtOnceAreAllStoredOnce) {
  constexpr int kClients = 64;
  LiveServer server(target, {{"--rate", "1000000"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  // Sized before the threads start: each client writes only its own element, so no lock is needed.
  std::vector<std::string> ids(kClients);
  // Holds every client until all 64 threads are running, so that the uploads overlap.
  std::barrier start(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      const Answer answer = http_exchange(server.port, numbered_upload(i));
      if (answer.status == 201) ids[static_cast<std::size_t>(i)] = created_id(answer);
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(server.stop(), 0);

  const std::vector<StoredResult> rows = all_rows(target);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kClients));
  // The row count alone would miss one upload lost and another stored twice: that is still 64
  // rows, but only 63 different durations.
  std::set<int64_t> durations;
  for (const StoredResult& r : rows) durations.insert(r.submission.duration_ms);
  EXPECT_EQ(durations.size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) EXPECT_FALSE(ids[static_cast<std::size_t>(i)].empty()) << i;
}

// Uploads stream in from several clients while the server is killed. Every
// upload answered 201 must be stored exactly once; the only others allowed
// are those still waiting for their answer at the kill.
TEST_P(RoundTrip, AKilledServerKeepsEveryAnsweredUpload) {
  constexpr int kClients = 8;
  constexpr int kAnsweredBeforeKill = 200;
  // Far beyond what 200 uploads take; a server that stops answering fails
  // the test there instead of holding it.
  constexpr auto kAnswersDeadline = std::chrono::seconds(30);
  LiveServer server(target, {{"--rate", "1000000"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> created;  // upload number, id
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      for (;;) {
        // The shared counter gives each upload its own number, whichever client sends it.
        const int i = next++;
        const Answer answer = http_exchange(server.port, numbered_upload(i));
        if (answer.status != 201) return;  // the server has gone
        std::lock_guard<std::mutex> lock(mutex);
        created.emplace_back(i, created_id(answer));
        // Counted after the id is recorded, so created never holds fewer entries than answered
        // says.
        ++answered;
      }
    });
  const auto deadline = std::chrono::steady_clock::now() + kAnswersDeadline;
  while (answered.load() < kAnsweredBeforeKill && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Taken before the kill, because answers already on their way can still raise the count until
  // the clients are joined.
  const int answered_at_kill = answered.load();
  server.kill_now();
  // Joined before the assertion below, which returns on failure: destroying a thread that is still
  // joinable would end the whole test program.
  for (std::thread& t : clients) t.join();
  ASSERT_GE(answered_at_kill, kAnsweredBeforeKill)
      << "only " << answered_at_kill << " uploads answered 201 in " << kAnswersDeadline.count()
      << " s";
  const int sent = next.load();

  // A second server must start on the database the killed one left, and stop properly, before the
  // rows are read.
  LiveServer again(target, {{"--rate", "1000000"}});
  ASSERT_TRUE(again.started()) << again.start_output;
  EXPECT_EQ(again.stop(), 0);

  const std::vector<StoredResult> rows = all_rows(target);
  std::map<int64_t, int> copies;
  for (const StoredResult& r : rows) ++copies[r.submission.duration_ms];
  // An upload that is missing reads as 0 here, since the map adds an entry for an unknown key.
  for (const auto& [i, id] : created) {
    EXPECT_EQ(copies[3600000 + i], 1) << "upload " << i << " answered as " << id;
  }
  for (const auto& [duration, count] : copies) EXPECT_EQ(count, 1) << duration;
  const std::size_t unanswered_stored = rows.size() - created.size();
  EXPECT_GE(rows.size(), created.size());
  // Each client had at most one upload on its way when the server died.
  EXPECT_LE(unanswered_stored, static_cast<std::size_t>(kClients));
  // Each client stops at its first number without a 201, so sent is the answered uploads plus
  // eight: with 205 answered, at most 213 rows.
  EXPECT_LE(rows.size(), static_cast<std::size_t>(sent));
}

INSTANTIATE_TEST_SUITE_P(Databases, RoundTrip,
                         testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const testing::TestParamInfo<Backend>& param) {
                           // The backend's name becomes part of the test's name, where GoogleTest
                           // accepts only letters, digits and underscores.
                           return std::string(backend_name(param.param));
                         });

}  // namespace
