// Compressed answers from the real server: each form the client's
// Accept-Encoding asks for, read back by decoders of the tests' own and
// equal to the identity body; HEAD with the same head; exports gzipped as
// they stream; nothing compressed that carries a secret (the upload's
// answer with its removal token, the removal page, a query naming a
// token); and kept answers that follow the results at once after an
// upload and within a poll after a change made elsewhere.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "compress.h"
#include "decode_support.h"
#include "live_server.h"
#include "seed.h"
#include "site_files.h"
#include "store.h"

namespace {

std::string request(const std::string& method, const std::string& path,
                    const std::string& accept) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!accept.empty()) r += "Accept-Encoding: " + accept + "\r\n";
  return r + "\r\n";
}

// The body as the client reads it: unchunked, then decoded by its
// Content-Encoding; false when either fails.
bool read_body(const Answer& a, std::string* out) {
  std::string body = a.body;
  if (a.header("Transfer-Encoding") == "chunked") {
    body.clear();
    if (!unchunk(a.body, &body)) return false;
  }
  const std::string coding = a.header("Content-Encoding");
  if (coding.empty()) {
    *out = body;
    return true;
  }
  if (coding == "gzip") return gunzip_text(body, out);
  if (coding == "br") return unbrotli_text(body, out);
  return false;
}

std::string seeded_database() {
  const std::string path = fresh_sqlite();
  std::string error;
  OpenStore store = open_store(path, &error);
  EXPECT_NE(store.store, nullptr) << error;
  if (store.store != nullptr) store.ops->close(store.store);
  EXPECT_TRUE(insert_results(path, sample_results("1.10.0", "1.9.0"), &error)) << error;
  return path;
}

Answer upload(int port, int i) {
  std::string r = numbered_upload(i);
  r.insert(r.find("\r\n") + 2, "Accept-Encoding: gzip, br\r\n");
  return http_exchange(port, r, true);
}

TEST(CompressedAnswers, EachFormReadsBackAsTheIdentityBody) {
  const std::string database = seeded_database();
  LiveServer server(database, {{"--rate", "1000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const Answer uploaded = upload(server.port, 1);
  ASSERT_EQ(uploaded.status, 201) << uploaded.text;
  EXPECT_EQ(uploaded.header("Content-Encoding"), "");
  const std::string id = created_id(uploaded);
  const std::string token = json_text(uploaded.body, "delete_token");
  ASSERT_NE(token, "");
  const std::string brotli = brotli_decoder_built_in() && brotli_built_in() ? "br" : "gzip";
  const struct {
    const char* method;
    std::string path;
    std::string accept;
    std::string coding;  // "" for none
    bool shared;         // kept and varying by Accept-Encoding
  } cases[] = {
      {"GET", "/", "gzip, deflate, br", brotli, true},
      {"GET", "/", "gzip", "gzip", true},
      {"GET", "/", "", "", true},
      {"GET", "/", "br;q=0, gzip;q=0", "", true},
      {"HEAD", "/", "gzip", "gzip", true},
      {"GET", "/?format=csv", "gzip", "", true},  // whole, and under the size worth compressing
      {"GET", "/cpus/alpha%20x1?version=1.10.0&format=csv", "gzip", "gzip", true},
      {"GET", "/cpus/alpha%20x1?version=1.10.0", "br", brotli == "br" ? "br" : "", true},
      {"GET", style_sheet_path(), "gzip", "gzip", true},
      {"GET", "/api/v1/submissions", "gzip", "gzip", true},
      {"GET", "/nothing/here", "gzip", "", false},  // the refusal, made each time
      {"GET", "/results/" + id + "/remove?token=" + token, "gzip", "", false},
      {"GET", "/results/" + id + "?token=" + token, "gzip", "", false},
      {"GET", "/results/" + id + "?t%6Fken=" + token, "gzip", "", false},
      {"GET", "/healthz", "gzip", "", false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.path + " [" + c.accept + "]";
    const Answer plain = http_exchange(server.port, request("GET", c.path, ""), true);
    const Answer a = http_exchange(server.port, request(c.method, c.path, c.accept), true);
    EXPECT_EQ(a.status, plain.status) << what;
    EXPECT_EQ(a.header("Content-Encoding"), c.coding) << what;
    EXPECT_EQ(a.header("Vary") == "Accept-Encoding", c.shared) << what;
    if (std::string(c.method) == "HEAD") {
      const Answer get = http_exchange(server.port, request("GET", c.path, c.accept), true);
      EXPECT_EQ(a.body, "") << what;
      EXPECT_EQ(a.header("Content-Length"), get.header("Content-Length")) << what;
      EXPECT_EQ(a.header("Content-Encoding"), get.header("Content-Encoding")) << what;
      continue;
    }
    std::string identity;
    std::string decoded;
    ASSERT_TRUE(read_body(plain, &identity)) << what;
    ASSERT_TRUE(read_body(a, &decoded)) << what;
    EXPECT_EQ(decoded, identity) << what;
    if (!c.coding.empty()) {
      EXPECT_LT(a.body.size(), plain.body.size()) << what;
    }
  }
}

// The leaderboard's count line, read from its gzipped page.
std::string board_summary(int port) {
  const Answer a = http_exchange(port, request("GET", "/", "gzip"), true);
  std::string page;
  if (!read_body(a, &page)) return "";
  const std::size_t at = page.find("summarises ");
  return at == std::string::npos ? "" : page.substr(at, page.find(" of sarvolin", at) - at);
}

TEST(CompressedAnswers, KeptAnswersFollowTheResults) {
  const std::string database = seeded_database();
  LiveServer server(database, {{"--rate", "1000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  auto listing = [&] {
    std::string body;
    EXPECT_TRUE(read_body(
        http_exchange(server.port, request("GET", "/api/v1/submissions", "gzip"), true), &body));
    return body;
  };
  const std::string before = listing();
  EXPECT_EQ(board_summary(server.port), "summarises 14 results");
  // Made by this server: in the very next answer.
  const Answer uploaded = upload(server.port, 1);
  ASSERT_EQ(uploaded.status, 201) << uploaded.text;
  const std::string id = created_id(uploaded);
  EXPECT_EQ(before.find(id), std::string::npos);
  EXPECT_NE(listing().find(id), std::string::npos);
  // Made elsewhere (another server, the operator): shown within a poll of
  // the change log and the age bound, well under the deadline here.
  std::vector<StoredResult> more = sample_results("1.10.0", "1.9.0");
  for (StoredResult& r : more) r.id += 1000;
  std::string error;
  ASSERT_TRUE(insert_results(database, more, &error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (board_summary(server.port) != "summarises 28 results" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(board_summary(server.port), "summarises 28 results");
}

}  // namespace
