// The delete token in an Authorization header, against the real server:
// the scheme in any letter case and one or more spaces before a token68
// remove the result; anything else carries no token and removes nothing.

#include <gtest/gtest.h>

#include <string>

#include "live_server.h"

namespace {

std::string request(const std::string& method, const std::string& id,
                    const std::string& authorization) {
  std::string text = method + " /api/v1/submissions/" + id + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
  return text + "Connection: close\r\n\r\n";
}

struct Credentials {
  std::string before;  // the header's value is before + token + after
  std::string after;
  int status;          // of the DELETE
};

TEST(Bearer, TheSchemeIsReadWithoutCaseAndTheTokenAfterOneOrMoreSpaces) {
  LiveServer server(fresh_sqlite(), {{"--rate", "1000"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  const Credentials cases[] = {
      {"Bearer ", "", 200},        {"bearer ", "", 200},         {"BEARER ", "", 200},
      {"bEaReR ", "", 200},        {"Bearer    ", "", 200},      {"Bearer ", "   ", 200},
      {"Bearer\t", "", 400},       {"Bearer", "", 400},          {"Basic ", "", 400},
      {"Bearers ", "", 400},       {"Bearer ", " extra", 400},   {"Bearer ", ",", 400},
      {"Bearer x", "", 404},       {"Bearer ", "==", 404},
  };
  int upload = 0;
  for (const Credentials& c : cases) {
    const Answer created = http_exchange(server.port, numbered_upload(upload++));
    ASSERT_EQ(created.status, 201) << created.text;
    const std::string id = json_text(created.body, "id");
    const std::string token = json_text(created.body, "delete_token");
    ASSERT_EQ(token.size(), 32u) << created.body;
    const std::string value = c.before + token + c.after;
    const Answer removed = http_exchange(server.port, request("DELETE", id, value));
    EXPECT_EQ(removed.status, c.status) << "'" << value << "'\n" << removed.text;
    const int left = http_exchange(server.port, request("GET", id, "")).status;
    EXPECT_EQ(left, c.status == 200 ? 404 : 200) << "'" << value << "'";
  }
  // No header at all, as before: a missing token.
  EXPECT_EQ(http_exchange(server.port, request("DELETE", "0000000000001", "")).status, 400);
}

}  // namespace
