// /healthz against the real server whose writes fail for real: once an
// upload's write has failed it answers 503 until one is stored again, while
// reads go on being served.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "live_server.h"

namespace {

Answer get(const LiveServer& server, const std::string& target) {
  return http_exchange(server.port,
                       "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                       true);
}

Answer upload(const LiveServer& server, int i) {
  return http_exchange(server.port, numbered_upload(i), true);
}

// A file size limit of 0 makes every write to a file fail with EFBIG, as a
// full disk fails it with ENOSPC, without needing a file system to fill.
// The limit is the running server's own, set from outside (prlimit), so
// that it can be lifted again.
bool limit_file_size(pid_t pid, rlim_t bytes, rlimit* before) {
  rlimit current;
  if (prlimit(pid, RLIMIT_FSIZE, nullptr, &current) != 0) return false;
  if (before != nullptr) *before = current;
  const rlimit next = {bytes, current.rlim_max};
  return prlimit(pid, RLIMIT_FSIZE, &next, nullptr) == 0;
}

TEST(Health, AFailedWriteMakesIt503UntilAnUploadIsStoredAgain) {
  LiveServer server(fresh_sqlite(), {{"--rate", "1000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  ASSERT_EQ(upload(server, 0).status, 201);
  Answer health = get(server, "/healthz");
  EXPECT_EQ(health.status, 200) << health.text;
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}");

  rlimit before;
  ASSERT_TRUE(limit_file_size(server.pid, 0, &before)) << "prlimit on the server refused";
  const Answer failed = upload(server, 1);
  EXPECT_EQ(failed.status, 503) << failed.text;
  EXPECT_NE(failed.body.find("\"field\":\"database\""), std::string::npos) << failed.body;
  health = get(server, "/healthz");
  EXPECT_EQ(health.status, 503) << health.text;
  EXPECT_EQ(health.body, "{\"status\":\"storing results fails\"}");
  // Reading still works, and is still served.
  EXPECT_EQ(get(server, "/api/v1/submissions").status, 200);
  EXPECT_EQ(get(server, "/healthz").status, 503);

  ASSERT_TRUE(limit_file_size(server.pid, before.rlim_cur, nullptr));
  const Answer stored = upload(server, 2);
  EXPECT_EQ(stored.status, 201) << stored.text;
  health = get(server, "/healthz");
  EXPECT_EQ(health.status, 200) << health.text;
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
