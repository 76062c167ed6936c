// The request log and the server's log on the real server: catches a
// request without its line (or with two), a client's address written
// down, a digest the store's hashes do not match, lines lost or a process
// killed when the log is rotated under load (SIGHUP, SIGUSR1), and a
// flood of one failure written line by line (before: one line per upload
// while the disk was full).

#include <signal.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"
#include "support/run_binary.h"
#include "test_db.h"

namespace {

std::string get_request(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

std::string field_of(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// The address hash of the database's one result.
std::string stored_hash(const std::string& database) {
  sqlite3* db = nullptr;
  std::string hash;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT address_hash FROM results", -1, &statement, nullptr);
  if (sqlite3_step(statement) == SQLITE_ROW)
    hash = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return hash;
}

TEST(RequestLog, EachRequestHasOneLineWithItsDigestAndNeverTheAddress) {
  const std::string database = fresh_sqlite();
  const std::string log = database + ".requests";
  LiveServer server(database, {{"--request-log", log}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const struct {
    std::string request;
    const char* method;
    const char* route;
    int status;
  } cases[] = {
      {numbered_upload(0), "POST", "upload", 201},
      {numbered_upload(0), "POST", "upload", 409},
      {get_request("GET", "/"), "GET", "leaderboard", 200},
      {get_request("HEAD", "/healthz"), "HEAD", "health", 200},
      {get_request("GET", "/no/such/page"), "GET", "none", 404},
      {get_request("DELETE", "/healthz"), "DELETE", "none", 405},
      {"NOT HTTP\r\n\r\n", "-", "unread", 400},
  };
  std::vector<Answer> answers;
  for (const auto& c : cases) answers.push_back(http_exchange(server.port, c.request, true));
  EXPECT_EQ(server.stop(), 0);
  const std::vector<std::string> lines = split_lines(file_text(log));
  ASSERT_EQ(lines.size(), std::size(cases)) << file_text(log);
  const std::string digest = stored_hash(database).substr(0, 16);
  ASSERT_EQ(digest.size(), 16u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].starts_with("sarvolin-server: request: time=20"));
    EXPECT_EQ(field_of(lines[i], "method"), cases[i].method);
    EXPECT_EQ(field_of(lines[i], "route"), cases[i].route);
    EXPECT_EQ(field_of(lines[i], "status"), std::to_string(cases[i].status));
    EXPECT_EQ(answers[i].status, cases[i].status);
    EXPECT_EQ(field_of(lines[i], "bytes"), std::to_string(answers[i].text.size()));
    EXPECT_EQ(field_of(lines[i], "client"), digest);
    EXPECT_FALSE(field_of(lines[i], "ms").empty());
  }
  EXPECT_EQ(file_text(log).find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(file_text(server.stderr_file).find("request:"), std::string::npos);
}

// Rotation as logrotate does it, over and over while clients upload: each
// signal is told in one line, the server goes on, and every request has
// its line in one of the files.
TEST(RequestLog, RotatingUnderLoadLosesNoLineAndKillsNothing) {
  const std::string database = fresh_sqlite();
  const std::string log = database + ".requests";
  LiveServer server(database, {{"--request-log", log, "--rate", "100000"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  constexpr int kClients = 4;
  constexpr int kRotations = 6;
  std::atomic<bool> rotating{true};
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; rotating.load() || i < 5; ++i) {
        const Answer answer = http_exchange(server.port, numbered_upload(c * 100000 + i), true);
        ++sent;
        if (answer.status != 201) ++failed;
      }
    });
  std::vector<std::string> files;
  for (int r = 0; r < kRotations; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string moved = log + "." + std::to_string(r);
    std::filesystem::rename(log, moved);
    files.push_back(moved);
    kill(server.pid, r % 2 == 0 ? SIGHUP : SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rotating = false;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(server.stop(), 0);
  files.push_back(log);
  std::size_t lines = 0;
  for (const std::string& file : files) lines += split_lines(file_text(file)).size();
  EXPECT_EQ(lines, static_cast<std::size_t>(sent.load()));
  const std::string said = file_text(server.stderr_file);
  for (const char* signal : {"SIGHUP", "SIGUSR1"}) {
    const std::string notice = std::string("sarvolin-server: notice: ") + signal +
                               ": reopened the request log " + log +
                               "; the options, certificate and database are read at start "
                               "only (restart to change them)";
    EXPECT_NE(said.find(notice), std::string::npos) << said;
  }
}

// Every upload fails the same way: one line says so, and one more, once
// its window is over (here: at the stop), says how many more there were.
TEST(RequestLog, AFloodOfOneFailureIsOneLineAndItsCount) {
  const std::string database = fresh_sqlite();
  LiveServer server(database, {{"--rate", "100000", "--request-log", "off"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  std::string error;
  ASSERT_TRUE(execute_sql(database, "DROP TABLE results", &error)) << error;
  constexpr int kUploads = 200;
  for (int i = 0; i < kUploads; ++i)
    EXPECT_EQ(http_exchange(server.port, numbered_upload(i), true).status, 503);
  EXPECT_EQ(server.stop(), 0);
  const std::vector<std::string> lines = split_lines(file_text(server.stderr_file));
  const std::string line = "sarvolin-server: error: storing a result failed: no such table: results";
  std::vector<std::string> told;
  for (const std::string& l : lines)
    if (l.starts_with(line)) told.push_back(l);
  // 200 uploads take well under the window's 10 s.
  ASSERT_EQ(told.size(), 2u) << file_text(server.stderr_file);
  EXPECT_EQ(told[0], line);
  EXPECT_EQ(told.back(), line + " (" + std::to_string(kUploads - 1) + " more in 10 s)")
      << file_text(server.stderr_file);
}

}  // namespace
