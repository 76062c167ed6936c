// One client's slow requests against the real server: 32 listings held up
// by a lock on the results table (a real slow query, as long as the test
// wants) wait in that client's own queue, those past its bound are refused
// at once with Retry-After, and another client's page is answered while
// they wait; behind a trusted proxy the forwarded address is the client.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"
#include "test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlowRequests = 32;
// Generous for a loaded two-core machine under a sanitizer; the slow
// requests are held for as long as the test runs.
constexpr int kAnswerBoundMs = 5000;
constexpr int kReadLimitMs = 30000;

struct Got {
  int status = 0;
  std::string text;
  Clock::time_point at;  // when the answer had come whole
};

// One request from the loopback address `source`, read until the close.
Got exchange_from(int port, const std::string& source, const std::string& request) {
  Got got;
  const int fd = connect_from(port, source);
  if (fd >= 0 && write(fd, request.data(), request.size()) ==
                     static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    pollfd entry = {fd, POLLIN, 0};
    while (poll(&entry, 1, kReadLimitMs) == 1) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  got.at = Clock::now();
  if (got.text.starts_with("HTTP/1.1 ")) got.status = std::stoi(got.text.substr(9, 3));
  return got;
}

std::string get(const std::string& path, const std::string& extra_header) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_header +
         "Connection: close\r\n\r\n";
}

// Holds every read of the results table until released.
struct TableLock {
  PGconn* conn = nullptr;
  explicit TableLock(const std::string& target) : conn(PQconnectdb(target.c_str())) {}
  bool take() {
    PGresult* r = PQexec(conn, "BEGIN; LOCK TABLE results IN ACCESS EXCLUSIVE MODE");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  void release() { PQclear(PQexec(conn, "COMMIT")); }
  ~TableLock() { PQfinish(conn); }
};

struct Client {
  const char* source;
  const char* header;  // an extra header line, or ""
};

TEST(FairShare, OneClientsSlowRequestsWaitInItsOwnQueue) {
  std::string why_not;
  const std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    Client slow;
    Client other;
  } cases[] = {
      {"by the connection's address", {}, {"127.0.0.2", ""}, {"127.0.0.3", ""}},
      {"behind a trusted proxy",
       {"--trust-proxy"},
       {"127.0.0.1", "X-Forwarded-For: 203.0.113.7\r\n"},
       {"127.0.0.1", "X-Forwarded-For: 198.51.100.9\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--rate", "1000", "--handling-timeout", "60"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    LiveServer server(target, ServerRun{args, true});
    ASSERT_TRUE(server.started()) << server.start_output;
    TableLock lock(target);
    ASSERT_TRUE(lock.take());

    std::vector<Got> slow(kSlowRequests);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (Got& g : slow)
      clients.emplace_back([&] {
        g = exchange_from(server.port, c.slow.source, get("/api/v1/submissions", c.slow.header));
        ++answered;
      });
    // The refusals come at once; once no more come, the rest wait.
    const auto settle_limit = Clock::now() + std::chrono::seconds(10);
    for (int seen = -1; seen != answered.load() && Clock::now() < settle_limit;) {
      seen = answered.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    const auto asked = Clock::now();
    const Got page = exchange_from(server.port, c.other.source, get("/", c.other.header));
    EXPECT_EQ(page.status, 200) << page.text;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(page.at - asked).count(),
              kAnswerBoundMs);
    const auto released = Clock::now();
    lock.release();
    for (std::thread& t : clients) t.join();

    int refused = 0;
    for (const Got& g : slow) {
      if (g.status == 503) {
        ++refused;
        EXPECT_NE(g.text.find("\r\nRetry-After: 1\r\n"), std::string::npos) << g.text;
        EXPECT_NE(g.text.find("too many requests from this address"), std::string::npos);
        EXPECT_LT(g.at, released) << "a refusal came only once the lock was gone";
      } else {
        EXPECT_EQ(g.status, 200) << g.text;
      }
    }
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, kSlowRequests);
  }
}

}  // namespace
