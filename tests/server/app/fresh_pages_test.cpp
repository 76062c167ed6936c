// The pages right after this server's own writes, through the real
// program: catches an upload whose page is not there yet when the uploader
// opens the link the benchmark printed, and a removed result whose page
// still shows, because the pages read the change log only now and then.

#include <gtest/gtest.h>

#include <string>

#include "live_server.h"

namespace {

std::string request(const std::string& method, const std::string& target,
                    const std::string& extra_headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(FreshPages, AnUploadAndARemovalShowOnTheNextPage) {
  LiveServer server(fresh_sqlite(), ServerRun{{"--rate", "1000"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  auto send = [&](const std::string& bytes) { return http_exchange(server.port, bytes); };
  // Pages first, so the next read of the change log is not due by time.
  ASSERT_EQ(send(request("GET", "/")).status, 200);
  for (int i = 1; i <= 3; ++i) {
    const Answer created = send(numbered_upload(100 + i));
    ASSERT_EQ(created.status, 201) << created.text;
    const std::string id = created_id(created);
    const std::string token = created.body.substr(created.body.rfind(':') + 2, 32);

    const Answer page = send(request("GET", "/results/" + id));
    EXPECT_EQ(page.status, 200) << page.text;
    EXPECT_NE(page.body.find(id), std::string::npos);

    ASSERT_EQ(send(request("DELETE", "/api/v1/submissions/" + id,
                           "Authorization: Bearer " + token + "\r\n"))
                  .status,
              200);
    EXPECT_EQ(send(request("GET", "/results/" + id)).status, 404);
  }
}

}  // namespace
