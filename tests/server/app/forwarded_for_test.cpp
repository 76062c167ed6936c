// The client address behind a trusted proxy, against the real server: one
// address in any spelling is one client for the rate limit, the duplicate
// rule and the stored hash; an IPv6 /64 shares one rate bucket; a last
// X-Forwarded-For entry that is not an address is refused.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "digest.h"
#include "id_text.h"
#include "live_server.h"

namespace {

// The upload with these X-Forwarded-For lines ("" for none) after its
// request line.
std::string forwarded_upload(int i, const std::vector<std::string>& forwarded) {
  std::string upload = numbered_upload(i);
  std::string lines;
  for (const std::string& value : forwarded) lines += "X-Forwarded-For: " + value + "\r\n";
  upload.insert(upload.find("\r\n") + 2, lines);
  return upload;
}

Answer send(const LiveServer& server, int i, const std::vector<std::string>& forwarded) {
  return http_exchange(server.port, forwarded_upload(i, forwarded), true);
}

std::string stored_hash(const std::string& database, const std::string& id_string) {
  uint64_t id = 0;
  if (!parse_id_text(id_string, &id)) return "(no id)";
  sqlite3* db = nullptr;
  std::string hash = "(no row)";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT address_hash FROM results WHERE id = ?1", -1, &statement,
                       nullptr);
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(id));
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
      hash = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return hash;
}

std::string secret_key(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ServerRun proxied(const char* rate) { return {{"--rate", rate, "--trust-proxy"}, true}; }

struct Spellings {
  const char* what;
  std::vector<const char*> same_client;  // the first is sent first and spends the bucket
  const char* other_client;
};

TEST(ForwardedFor, EverySpellingOfOneClientSharesItsRateBucket) {
  const Spellings cases[] = {
      {"IPv6",
       {"2001:db8::7:1", "2001:DB8::7:1", "2001:0db8::7:1", "2001:db8:0:0:0:0:7:1",
        "2001:0DB8:0000:0000:0000:0000:0007:0001", "2001:db8::0:7:1",
        // another address of the same /64
        "2001:db8::9"},
       "2001:db8:0:1::7:1"},
      {"IPv4 and IPv4-mapped IPv6",
       {"192.0.2.7", "::ffff:192.0.2.7", "::FFFF:C000:207", "0:0:0:0:0:ffff:192.0.2.7"},
       "192.0.2.8"},
  };
  for (const Spellings& c : cases) {
    LiveServer server(fresh_sqlite(), proxied("1"));
    ASSERT_TRUE(server.started()) << server.start_output;
    int i = 0;
    for (const char* spelling : c.same_client) {
      const Answer a = send(server, i++, {spelling});
      EXPECT_EQ(a.status, i == 1 ? 201 : 429) << c.what << ": " << spelling << "\n" << a.text;
    }
    EXPECT_EQ(send(server, i, {c.other_client}).status, 201) << c.what << ": " << c.other_client;
  }
}

struct Sent {
  int body;
  std::vector<std::string> forwarded;
  int status;
  const char* hashed;  // the address whose hash is stored, for a 201
};

TEST(ForwardedFor, TheDuplicateRuleAndTheStoredHashSeeTheCanonicalAddress) {
  const std::string database = fresh_sqlite();
  LiveServer server(database, proxied("1000"));
  ASSERT_TRUE(server.started()) << server.start_output;
  const Sent sent[] = {
      {0, {"2001:DB8::A"}, 201, "2001:db8::a"},
      {0, {"2001:db8::a"}, 409, nullptr},
      {0, {"2001:0db8:0000::000a"}, 409, nullptr},
      // The same /64 but another address: its own duplicate rule and hash.
      {0, {"2001:db8::b"}, 201, "2001:db8::b"},
      {1, {"::ffff:192.0.2.7"}, 201, "192.0.2.7"},
      {1, {"192.0.2.7"}, 409, nullptr},
      // Only the last entry, of the last line, is the proxy's.
      {2, {"198.51.100.1, 203.0.113.9"}, 201, "203.0.113.9"},
      {3, {"198.51.100.1", "  203.0.113.10 "}, 201, "203.0.113.10"},
      {4, {"not an address, 203.0.113.11"}, 201, "203.0.113.11"},
  };
  const std::string key = secret_key(server.secret_file);
  ASSERT_GE(key.size(), 32u);
  for (const Sent& s : sent) {
    const Answer a = send(server, s.body, s.forwarded);
    const std::string last = s.forwarded.back();
    ASSERT_EQ(a.status, s.status) << last << "\n" << a.text;
    if (s.hashed == nullptr) continue;
    EXPECT_EQ(stored_hash(database, created_id(a)), hmac_sha256_hex(key, s.hashed)) << last;
  }
}

TEST(ForwardedFor, ALastEntryThatIsNotAnAddressIsRefused) {
  LiveServer server(fresh_sqlite(), proxied("1000"));
  ASSERT_TRUE(server.started()) << server.start_output;
  const std::vector<std::vector<std::string>> refused = {
      {},  // no header at all
      {""},
      {"unknown"},
      {"192.0.2.7:8080"},
      {"[2001:db8::1]"},
      {"fe80::1%eth0"},
      {"192.0.2.7, not-an-address"},
      {"192.0.2.7,"},
      {"192.0.2.7", "example.org"},
      {"2001:db8::1 2001:db8::2"},
      {"192.0.2.256"},
  };
  int i = 0;
  for (const auto& forwarded : refused) {
    const Answer a = send(server, i++, forwarded);
    const std::string what = forwarded.empty() ? "(none)" : forwarded.back();
    EXPECT_EQ(a.status, 400) << what << "\n" << a.text;
    EXPECT_NE(a.body.find("\"field\":\"x-forwarded-for\""), std::string::npos) << a.body;
  }
  // What uses no address does not need one.
  const Answer health = http_exchange(
      server.port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(health.status, 200) << health.text;
}

}  // namespace
