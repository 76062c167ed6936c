// /metrics on the real server: catches a count that drifts from what was
// answered (a test uploads N and sees +N, each outcome in its own series),
// a text a Prometheus server could not read, and the figures shown to a
// client who came through a proxy or from an address nobody named.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "live_server.h"
#include "metrics.h"

namespace {

std::string get_request(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "Connection: close\r\n\r\n";
}

// Every sample of the text by its name and labels, as written; false when
// a line is neither a comment nor "NAME{LABELS} VALUE".
bool read_samples(const std::string& text, std::map<std::string, double>* out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // every line ends
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0) return false;
    const std::string series = line.substr(0, space);
    if (series.find(' ') != std::string::npos && series.find('{') == std::string::npos)
      return false;
    char* stop = nullptr;
    const double value = std::strtod(line.c_str() + space + 1, &stop);
    if (stop == line.c_str() + space + 1 || *stop != '\0') return false;
    (*out)[series] = value;
  }
  return true;
}

std::map<std::string, double> scrape(const LiveServer& server) {
  const Answer answer = http_exchange(server.port, get_request("/metrics"), true);
  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> samples;
  EXPECT_TRUE(read_samples(answer.body, &samples)) << answer.body;
  return samples;
}

double grew(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
            const std::string& series) {
  const auto was = before.find(series);
  const auto is = after.find(series);
  return (is == after.end() ? 0 : is->second) - (was == before.end() ? 0 : was->second);
}

// From several clients at once, so that batches hold several uploads.
TEST(Metrics, EveryUploadAndRequestIsCountedOnceUnderItsOutcome) {
  LiveServer server(fresh_sqlite(), {{"--rate", "1000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const auto before = scrape(server);
  // Early, so that its connection's drain has long ended at the count of
  // open connections below.
  EXPECT_EQ(http_exchange(server.port, "BAD\r\n\r\n", true).status, 400);
  constexpr int kClients = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(http_exchange(server.port, numbered_upload(c * kEach + i), true).status, 201);
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(http_exchange(server.port, numbered_upload(0), true).status, 409);
  const std::string not_json = "POST /api/v1/submissions HTTP/1.1\r\nHost: x\r\nContent-Type: "
                               "text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  EXPECT_EQ(http_exchange(server.port, not_json, true).status, 415);
  EXPECT_EQ(http_exchange(server.port, get_request("/no/such/page"), true).status, 404);
  // A page reads the uploads just stored before it is made.
  EXPECT_EQ(http_exchange(server.port, get_request("/"), true).status, 200);
  const auto after = scrape(server);

  constexpr double kStored = kClients * kEach;
  EXPECT_EQ(grew(before, after, "sarvolin_uploads_total{outcome=\"stored\"}"), kStored);
  EXPECT_EQ(grew(before, after, "sarvolin_uploads_total{outcome=\"duplicate\"}"), 1);
  EXPECT_EQ(grew(before, after, "sarvolin_uploads_total{outcome=\"refused\"}"), 1);
  EXPECT_EQ(grew(before, after, "sarvolin_uploads_total{outcome=\"failed\"}"), 0);
  EXPECT_EQ(grew(before, after, "sarvolin_http_requests_total{route=\"upload\",status=\"201\"}"),
            kStored);
  EXPECT_EQ(grew(before, after, "sarvolin_http_requests_total{route=\"upload\",status=\"409\"}"), 1);
  EXPECT_EQ(grew(before, after, "sarvolin_http_requests_total{route=\"none\",status=\"404\"}"), 1);
  EXPECT_EQ(grew(before, after, "sarvolin_http_requests_total{route=\"unread\",status=\"400\"}"),
            1);
  // The first scrape is counted by the second.
  EXPECT_EQ(grew(before, after, "sarvolin_http_requests_total{route=\"metrics\",status=\"200\"}"),
            1);
  // The histogram agrees with the counts: +Inf and _count are the
  // route's requests, and each bucket holds no more than the next.
  const std::string upload = "sarvolin_http_request_duration_seconds";
  EXPECT_EQ(grew(before, after, upload + "_count{route=\"upload\"}"), kStored + 2);
  EXPECT_EQ(after.at(upload + "_bucket{route=\"upload\",le=\"+Inf\"}"),
            after.at(upload + "_count{route=\"upload\"}"));
  EXPECT_LE(after.at(upload + "_bucket{route=\"upload\",le=\"0.001\"}"),
            after.at(upload + "_bucket{route=\"upload\",le=\"0.01\"}"));
  // Each stored upload was in one committed batch.
  EXPECT_EQ(grew(before, after, "sarvolin_store_batch_rows_sum"), kStored + 1);
  EXPECT_GE(grew(before, after, "sarvolin_store_commit_seconds_count"), 1);
  EXPECT_LE(grew(before, after, "sarvolin_store_commit_seconds_count"), kStored + 1);
  EXPECT_EQ(after.at("sarvolin_results{state=\"shown\"}") +
                after.at("sarvolin_results{state=\"held\"}"),
            kStored);
  EXPECT_EQ(after.at("sarvolin_connections_open"), 1);  // the scrape's own
  EXPECT_EQ(after.at("sarvolin_database_healthy"), 1);
  EXPECT_EQ(server.stop(), 0);
}

TEST(Metrics, TheRateLimitAndTheAddressCapAreCounted) {
  LiveServer server(fresh_sqlite(), {{"--rate", "2", "--max-per-address", "1"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const auto before = scrape(server);
  for (int i = 0; i < 3; ++i) http_exchange(server.port, numbered_upload(i), true);
  // A connection held open takes the address's one place: the next is
  // closed at once.
  const int descriptors = open_descriptors(server.pid);
  const int held = connect_silently(server.port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(holds_descriptors(server.pid, descriptors + 1, 5000));
  const Answer refused = http_exchange(server.port, get_request("/healthz"), true);
  EXPECT_EQ(refused.status, 0) << refused.text;
  close(held);
  std::map<std::string, double> after;
  for (int tries = 0; tries < 50 && after.empty(); ++tries) {
    const Answer answer = http_exchange(server.port, get_request("/metrics"), true);
    if (answer.status == 200) read_samples(answer.body, &after);
    if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(grew(before, after, "sarvolin_uploads_total{outcome=\"stored\"}"), 2);
  EXPECT_EQ(grew(before, after, "sarvolin_uploads_total{outcome=\"rate_limited\"}"), 1);
  EXPECT_GE(grew(before, after, "sarvolin_connections_held_back_total{cap=\"per_address\"}"), 1);
  EXPECT_EQ(server.stop(), 0);
}

// Behind the proxy every request comes from its address, loopback very
// often: a request that carries a forwarded address came from outside.
TEST(Metrics, ARequestThroughAProxyIsRefusedWhateverItsPeer) {
  LiveServer server(fresh_sqlite(), {{"--trust-proxy"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  EXPECT_EQ(http_exchange(server.port, get_request("/metrics"), true).status, 200);
  for (const char* header : {"X-Forwarded-For: 203.0.113.9\r\n", "X-Forwarded-For:\r\n",
                             "Forwarded: for=203.0.113.9\r\n"}) {
    const Answer answer = http_exchange(server.port, get_request("/metrics", header), true);
    EXPECT_EQ(answer.status, 403) << header;
    EXPECT_EQ(answer.body.find("sarvolin_"), std::string::npos) << header;
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST(Metrics, OnlyLoopbackAndTheNamedAddressesMaySeeThem) {
  const auto request_with = [](const std::string& header) {
    HttpRequest request;
    if (!header.empty()) request.headers.emplace_back(header, "198.51.100.1");
    return request;
  };
  const std::vector<std::string> named = {"192.0.2.7", "2001:db8::7"};
  const struct {
    const char* peer;
    std::string header;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "", true},         {"127.9.8.7", "", true},
      {"::1", "", true},               {"192.0.2.7", "", true},
      {"2001:db8::7", "", true},       {"192.0.2.8", "", false},
      {"2001:db8::8", "", false},      {"10.0.0.1", "", false},
      {"127.0.0.1", "x-forwarded-for", false},
      {"192.0.2.7", "forwarded", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(may_see_metrics(c.peer, request_with(c.header), named), c.allowed)
        << c.peer << " " << c.header;
}

}  // namespace
