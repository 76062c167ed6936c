// The API's listing filters through the real server: catches a held filter
// that silently reads an unknown value as "no" (so a caller gets other
// results than asked for), and a query that means two things answered as
// one of them.

#include <gtest/gtest.h>

#include <string>

#include "live_server.h"
#include "store.h"
#include "test_db.h"
#include "test_result.h"

namespace {

// Counts the "id": keys in the raw body, so the test needs no JSON parser. The number equals the
// listed results only while each result carries that key once and nothing else in the answer does.
std::size_t listed_results(const std::string& body) {
  std::size_t count = 0;
  for (std::size_t at = body.find("\"id\":"); at != std::string::npos;
       at = body.find("\"id\":", at + 1)) {
    ++count;
  }
  return count;
}

TEST(Listing, TheHeldFilterTakesItsDocumentedValuesAndRefusesOthers) {
  const std::string database = fresh_sqlite();
  std::string error;
  OpenStore db = open_store(database, &error);
  ASSERT_NE(db.store, nullptr) << error;
  for (uint64_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(db.ops->insert(db.store, test_result(id), 0).code, StoreCode::ok);
  }
  db.ops->close(db.store);
  ASSERT_TRUE(execute_sql(database,
                          "UPDATE results SET held = 1, held_reason = 'Checked by hand.' "
                          "WHERE id = 2",
                          &error))
      << error;

  LiveServer server(database);
  ASSERT_TRUE(server.started()) << server.start_output;
  const struct {
    const char* query;
    int status;
    std::size_t results;
  } cases[] = {
      {"", 200, 2},
      {"?held=1", 200, 3},
      {"?held=true", 200, 3},
      {"?held=0", 200, 2},
      {"?held=false", 200, 2},
      {"?held=yes", 400, 0},
      {"?held=TRUE", 400, 0},
      {"?held=", 400, 0},
      {"?held=2", 400, 0},
      {"?held=1&held=0", 400, 0},  // two meanings at once
      {"?held=%zz", 400, 0},
      {"?limit=2&limit=3", 400, 0},
  };
  for (const auto& c : cases) {
    const Answer a = http_exchange(server.port, "GET /api/v1/submissions" + std::string(c.query) +
                                                    " HTTP/1.1\r\nHost: localhost\r\n"
                                                    "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << c.query << "\n" << a.text;
    if (c.status == 200) {
      EXPECT_EQ(listed_results(a.body), c.results) << c.query << "\n" << a.body;
    } else {
      EXPECT_NE(a.body.find("\"error\""), std::string::npos) << c.query;
    }
  }
}

}  // namespace
