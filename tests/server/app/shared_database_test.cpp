// Two sarvolin-server processes on two ports sharing one PostgreSQL, as
// behind a TCP load balancer: catches an upload stored twice (the same
// body sent to both at once), an upload lost between them, and one
// server's pages or API not showing the other's uploads within a second,
// also after the database ended every session or the network cut one
// server's connections.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "live_server.h"
#include "test_db.h"

namespace {

// The rows stored, or -1 when one upload is there twice.
int64_t stored_rows(const std::string& target) {
  return database_number(target,
                         "SELECT CASE WHEN count(*) = count(DISTINCT duration_ms) THEN count(*)"
                         " ELSE -1 END FROM results");
}

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// How long until `path` answers 200 on `port`; a second and a half at most.
std::chrono::milliseconds time_until_found(int port, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };
  while (http_exchange(port, get_request(path)).status != 200 &&
         waited() < std::chrono::milliseconds(1500))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return waited();
}

TEST(SharedDatabase, TwoServersStoreEachUploadOnceAndShowEachOthers) {
  std::string why_not;
  const std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  LiveServer a(target, {{"--rate", "1000000"}});
  ASSERT_TRUE(a.started()) << a.start_output;
  // One address key for both, as a load balancer's servers share it: the
  // replay check must see the same address in both.
  LiveServer b(target, {{"--rate", "1000000", "--secret-file", a.secret_file}});
  ASSERT_TRUE(b.started()) << b.start_output;
  const int ports[2] = {a.port, b.port};

  // Clients alternate between the servers, every body distinct.
  constexpr int kClients = 8;
  constexpr int kEach = 12;
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> created;  // the port that stored it, the id
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int k = 0; k < kEach; ++k) {
        const int port = ports[(c + k) % 2];
        const Answer answer = http_exchange(port, numbered_upload(c * kEach + k));
        EXPECT_EQ(answer.status, 201) << answer.text;
        std::lock_guard<std::mutex> lock(mutex);
        created.emplace_back(port, created_id(answer));
      }
    });
  for (std::thread& t : clients) t.join();

  // The same body to both at once: one is stored, the other is a replay.
  constexpr int kRaces = 10;
  for (int race = 0; race < kRaces; ++race) {
    const std::string body = numbered_upload(10000 + race);
    std::atomic<int> ready{0};
    int status[2] = {0, 0};
    std::thread racers[2];
    for (int side = 0; side < 2; ++side)
      racers[side] = std::thread([&, side] {
        ++ready;
        while (ready.load() < 2) {
        }
        status[side] = http_exchange(ports[side], body).status;
      });
    for (std::thread& t : racers) t.join();
    const std::multiset<int> got = {status[0], status[1]};
    EXPECT_EQ(got, (std::multiset<int>{201, 409})) << race;
  }
  EXPECT_EQ(stored_rows(target), kClients * kEach + kRaces);

  // Each server's API and result page show the other's newest uploads
  // within a second.
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    const Answer answer = http_exchange(ports[side], numbered_upload(20000 + side));
    ASSERT_EQ(answer.status, 201) << answer.text;
    const std::string id = created_id(answer);
    const int other = ports[1 - side];
    EXPECT_LT(time_until_found(other, "/api/v1/submissions/" + id), std::chrono::seconds(1));
    EXPECT_LT(time_until_found(other, "/results/" + id), std::chrono::seconds(1));
  }
  for (const auto& [port, id] : created) {
    const int other = port == a.port ? b.port : a.port;
    EXPECT_EQ(http_exchange(other, get_request("/results/" + id)).status, 200) << id;
  }
  const Answer listing = http_exchange(b.port, get_request("/api/v1/submissions?limit=500"));
  EXPECT_EQ(listing.status, 200);
  for (const auto& [port, id] : created)
    EXPECT_NE(listing.body.find(id), std::string::npos) << id;
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// Stops the proxy after the servers that use it, however the test ends.
struct ProxyGuard {
  FaultProxy* proxy;
  ~ProxyGuard() { stop_fault_proxy(proxy); }
};

TEST(SharedDatabase, EachShowsTheOthersUploadsAgainAfterEveryConnectionIsCut) {
  std::string why_not;
  const std::string target = fresh_database(Backend::postgresql, &why_not);
  if (target.empty()) GTEST_SKIP() << why_not;
  FaultProxy proxy;
  ASSERT_TRUE(start_fault_proxy(&proxy, target_port(target)));
  const ProxyGuard guard{&proxy};
  LiveServer a(target, {{"--rate", "1000000"}});
  ASSERT_TRUE(a.started()) << a.start_output;
  LiveServer b(with_port(target, proxy.port),
               {{"--rate", "1000000", "--secret-file", a.secret_file}});
  ASSERT_TRUE(b.started()) << b.start_output;
  struct Case {
    const char* name;
    void (*fault)(FaultProxy* proxy, const std::string& target);
  } cases[] = {
      {"network_cuts_one_servers_links",
       [](FaultProxy* p, const std::string&) { cut_all_connections(p); }},
      {"database_ends_every_session",
       [](FaultProxy*, const std::string& t) {
         std::string error;
         EXPECT_TRUE(execute_sql(t,
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                 " WHERE datname = current_database() AND pid <> pg_backend_pid()",
                                 &error))
             << error;
       }},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(&proxy, target);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& [from, to] : {std::pair{a.port, b.port}, std::pair{b.port, a.port}}) {
      SCOPED_TRACE(from == a.port ? "a to b" : "b to a");
      const Answer answer = http_exchange(from, numbered_upload(next++));
      ASSERT_EQ(answer.status, 201) << answer.text;
      const std::string path = "/results/" + created_id(answer);
      EXPECT_EQ(http_exchange(from, get_request(path)).status, 200);
      EXPECT_LT(time_until_found(to, path), std::chrono::seconds(1));
    }
  }
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
