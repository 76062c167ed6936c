// The running server over TLS (or plain HTTP): each answer, the rate
// limit, the deadlines, the orderly stop, and refusals to start.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "child_run.h"
#include "live_server.h"
#include "store.h"
#include "submit/https.h"
#include "support/run_binary.h"
#include "test_result.h"

namespace {

// Joins one whole HTTP/1.1 request. Content-Length is sent even for an empty body, as "0", and
// follows extra_headers directly, so each header passed in must end with its own CRLF or the two
// would run together.
std::string request(const std::string& method, const std::string& target,
                    const std::string& extra_headers = "", const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string with_body(const std::string& content_type, const std::string& body) {
  return request("POST", "/api/v1/submissions", "Content-Type: " + content_type + "\r\n", body);
}

// `what` names the case in the failure text, since callers run this in a loop as well as for
// single answers. Error answers are held to the same three headers as successes.
void expect_security_headers(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(a.header("Connection"), "close") << what;
}

// Each test gets a server and a database of its own, so uploads from one test cannot turn up as
// duplicates in another. The rate of 1000 keeps the many uploads from one address clear of the 429
// answer.
class Server : public testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<LiveServer>(fresh_sqlite(), ServerRun{{"--rate", "1000"}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use `server`
    // without checking it again.
    ASSERT_TRUE(server->started()) << server->start_output;
  }
  Answer send(const std::string& bytes) { return http_exchange(server->port, bytes); }
  std::unique_ptr<LiveServer> server;
};

TEST_F(Server, TheCreatedAnswerIsSmallWholeAndNamesTheResult) {
  const Answer a = send(numbered_upload(1));
  ASSERT_EQ(a.status, 201) << a.text;
  EXPECT_LT(a.text.size(), 511u);
  const std::string id = created_id(a);
  ASSERT_EQ(id.size(), 13u) << a.text;
  EXPECT_EQ(a.header("Location"), "/results/" + id);
  // The match is byte for byte: field order, the lack of spaces and the relative URL are all part
  // of what is checked.
  const std::string prefix = "{\"id\":\"" + id + "\",\"url\":\"/results/" + id +
                             "\",\"delete_token\":\"";
  ASSERT_TRUE(a.body.starts_with(prefix)) << a.body;
  // The 2 taken off is the closing quote and brace. With a 13-character id the prefix is 69 bytes,
  // so a 32-character token makes a body of 103, and 103 - 69 - 2 gives 32 back. The assertion
  // above also keeps substr's start inside the body; past the end it would throw.
  const std::string token = a.body.substr(prefix.size(), a.body.size() - prefix.size() - 2);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(a.body.ends_with("\"}"));
  expect_security_headers(a, "201");
}

// The benchmark reads the answer with one read of at most 511 bytes: all of
// the 201 answer must come in that read.
TEST_F(Server, TheCreatedAnswerArrivesInTheClientsOneRead) {
  const std::string upload = numbered_upload(2);
  // The upload client runs in a child process, and the checks below go by what that child wrote to
  // its two output streams.
  const auto run = run_in_child([&] {
    https_post_bounded("localhost", server->port_text().c_str(), upload.c_str(),
                       static_cast<int>(upload.size()), kUploadLimits);
  });
  expect_uploaded(run.out);
  EXPECT_EQ(run.err, "");
}

TEST_F(Server, EachRequestGetsItsStatus) {
  const std::string valid = body_of(numbered_upload(3));
  // This upload has to be stored before the table runs: the first case sends it again and can only
  // get 409 if it is already there.
  ASSERT_EQ(send(numbered_upload(3)).status, 201);
  std::string impossible = valid;
  // Both texts are 13 characters long, so the body keeps its length and differs in one digit. If
  // the upload ever stopped holding 8 cores, find would give npos and replace would throw, rather
  // than send an unchanged body.
  impossible.replace(impossible.find("\"cpu_cores\":8"), 13, "\"cpu_cores\":0");
  struct Case {
    std::string bytes;
    int status;
    const char* what;
  };
  // The cases run in order against one server and one database. The accepted JSON case uses upload
  // 4, because upload 3 is stored by then and would be answered 409. The sizes 4097 and 501 sit
  // one past the limits of 4096 and 500, so they catch a limit that is off by one.
  const Case cases[] = {
      {numbered_upload(3), 409, "the same body again from the same address"},
      {with_body("application/json", "{}"), 400, "malformed body"},
      {with_body("application/json", impossible), 422, "impossible value"},
      {with_body("text/plain", valid), 415, "other content type"},
      {with_body("application/json; charset=utf-8", body_of(numbered_upload(4))), 201,
       "JSON with a parameter"},
      {request("POST", "/api/v1/submissions", "Content-Type: application/json\r\n",
               std::string(4097, 'x')), 413, "body over 4096 bytes"},
      {request("PUT", "/api/v1/submissions"), 405, "other method"},
      {request("GET", "/api/nothing/here"), 404, "unknown API path"},
      {request("GET", "/api/v1/submissions/not-an-id"), 404, "not an id"},
      {request("GET", "/api/v1/submissions/0000000000000"), 404, "no such id"},
      {request("GET", "/healthz"), 200, "health"},
      {request("GET", "/api/v1/submissions?limit=2"), 200, "listing"},
      {request("GET", "/api/v1/submissions?limit=501"), 400, "listing limit too large"},
      {request("GET", "/api/v1/submissions?before=junk"), 400, "bad cursor"},
      {request("DELETE", "/api/v1/submissions/0000000000000"), 400, "delete without token"},
      {"GET / HTTP/9.9\r\n\r\n", 400, "malformed head"},
      {"POST /api/v1/submissions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
       "chunked body"},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431, "head too large"},
  };
  for (const Case& c : cases) {
    const Answer a = send(c.bytes);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.text;
    expect_security_headers(a, c.what);
    if (c.status >= 400) {
      EXPECT_NE(a.body.find("\"error\""), std::string::npos) << c.what;
    }
  }
  // A 405 answer has to name the methods the path does take, and the table above checks only its
  // status.
  EXPECT_EQ(send(request("PUT", "/api/v1/submissions")).header("Allow"), "GET, HEAD, POST");
}

TEST_F(Server, AResultCanBeReadListedAndRemovedWithItsToken) {
  const Answer created = send(numbered_upload(5));
  ASSERT_EQ(created.status, 201);
  const std::string id = created_id(created);
  // The last colon in the body stands before the token's value, so adding 2 steps over it and the
  // opening quote. This holds while delete_token is the last field and the token itself has no
  // colon.
  const std::string token = created.body.substr(created.body.rfind(':') + 2, 32);

  const Answer one = send(request("GET", "/api/v1/submissions/" + id));
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find("\"id\":\"" + id + "\""), std::string::npos) << one.body;
  EXPECT_NE(one.body.find("\"duration_ms\":3600005"), std::string::npos) << one.body;
  EXPECT_EQ(send(request("GET", "/api/v1/submissions")).body.find(id) != std::string::npos, true);

  // A wrong token is answered 404, as if the result did not exist. That nothing was removed shows
  // further down, where the DELETE with the right token still gets 200.
  EXPECT_EQ(send(request("DELETE", "/api/v1/submissions/" + id + "?token=wrong")).status, 404);
  // Opening the form must not remove anything: the same token is used for the real removal
  // afterwards.
  const Answer form = send(request("GET", "/results/" + id + "/remove?token=" + token));
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("type=\"hidden\" name=\"token\" value=\"" + token + "\""),
            std::string::npos)
      << form.body;
  // The token here decodes to "<x>, with a leading quote. It must come back escaped, or the quote
  // would end the value attribute and the rest would be read as markup.
  EXPECT_NE(send(request("GET", "/results/" + id + "/remove?token=%22%3Cx%3E"))
                .body.find("value=\"&quot;&lt;x&gt;\""),
            std::string::npos);
  // The token travels in the Authorization header here, while the wrong one above went in the
  // query: both ways are accepted by the DELETE route.
  EXPECT_EQ(send(request("DELETE", "/api/v1/submissions/" + id,
                         "Authorization: Bearer " + token + "\r\n"))
                .status,
            200);
  EXPECT_EQ(send(request("GET", "/api/v1/submissions/" + id)).status, 404);

  // The first result is gone, so the removal by form post needs a fresh upload with its own id and
  // token.
  const Answer second = send(numbered_upload(6));
  const std::string id2 = created_id(second);
  const std::string token2 = second.body.substr(second.body.rfind(':') + 2, 32);
  const Answer removed =
      send(request("POST", "/results/" + id2 + "/remove",
                   "Content-Type: application/x-www-form-urlencoded\r\n", "token=" + token2));
  EXPECT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(send(request("GET", "/api/v1/submissions/" + id2)).status, 404);
}

TEST(RateLimit, TheFourthOfThreePerMinuteWaitsAndOtherAddressesDoNot) {
  LiveServer server(fresh_sqlite(), {{"--rate", "3", "--trust-proxy"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const auto from_one_client = [](int i) {
    std::string upload = numbered_upload(i);
    // The first CRLF ends the request line, so adding 2 puts the new header at the start of the
    // next line, ahead of the others.
    upload.insert(upload.find("\r\n") + 2, "X-Forwarded-For: 192.0.2.1\r\n");
    return upload;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_exchange(server.port, from_one_client(i), true).status, 201);
  const Answer refused = http_exchange(server.port, from_one_client(3), true);
  EXPECT_EQ(refused.status, 429);
  const int retry = std::atoi(refused.header("Retry-After").c_str());
  // Three a minute is one every 60 / 3 = 20 seconds. The lower bound of 19 allows for the time the
  // earlier uploads took. A missing header gives 0 from atoi and fails here.
  EXPECT_GE(retry, 19);
  EXPECT_LE(retry, 20);
  // Through the proxy, another client's address has a bucket of its own.
  std::string forwarded = numbered_upload(4);
  forwarded.insert(forwarded.find("\r\n") + 2, "X-Forwarded-For: 10.1.2.3, 192.0.2.7\r\n");
  EXPECT_EQ(http_exchange(server.port, forwarded, true).status, 201);
}

// With one upload allowed, the second gets 429 although its header names another address:
// otherwise a client could escape the limit by making up a new header for each upload.
TEST(RateLimit, WithoutTrustTheForwardedAddressIsIgnored) {
  LiveServer server(fresh_sqlite(), {{"--rate", "1"}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  EXPECT_EQ(http_exchange(server.port, numbered_upload(0), true).status, 201);
  std::string forwarded = numbered_upload(1);
  forwarded.insert(forwarded.find("\r\n") + 2, "X-Forwarded-For: 192.0.2.7\r\n");
  EXPECT_EQ(http_exchange(server.port, forwarded, true).status, 429);
}

// A client that keeps sending one byte a second never finishes its request:
// the server cuts it off within ten seconds of the connection.
TEST(Deadline, AClientSendingAByteASecondIsCutOff) {
  LiveServer server(fresh_sqlite());
  ASSERT_TRUE(server.started()) << server.start_output;
  const std::string upload = numbered_upload(0);
  std::vector<std::string> bytes;
  for (char c : upload) bytes.emplace_back(1, c);
  const auto start = std::chrono::steady_clock::now();
  // Each piece is one byte and the pieces go out 1000 ms apart, so the whole upload would need far
  // longer than the ten seconds allowed below.
  const Answer a = http_exchange_pieces(server.port, bytes, 1000);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0);
  // Status 0 means no answer was read. That passes too, because the connection can end while the
  // client is still writing and the 408 may then be lost.
  if (a.status != 0) {
    EXPECT_EQ(a.status, 408);
  }
  // The server is still there for others.
  EXPECT_EQ(http_exchange(server.port, numbered_upload(1)).status, 201);
}

// At the connection cap the server takes no new connection until one of
// those it holds ends; the waiting one is then served normally.
// With a cap of one, every loop that sees the queued connection takes the
// listener out, and the slot frees in a loop left with no connection: the
// loops must still come back to the listener.
TEST(Connections, TheCapHoldsNewConnectionsBackUntilASlotFrees) {
  for (int cap : {1, 2}) {
    LiveServer server(fresh_sqlite(), {{"--max-connections", std::to_string(cap)}});
    ASSERT_TRUE(server.started()) << server.start_output;
    std::vector<int> silent;
    const int before = open_descriptors(server.pid);
    for (int i = 0; i < cap; ++i) silent.push_back(connect_silently(server.port));
    for (int fd : silent) ASSERT_GE(fd, 0) << "cap " << cap;
    // A finished connect only says that the kernel has queued the connection. Waiting until the
    // server holds `cap` more descriptors shows that the silent ones were accepted, so the next
    // client really meets a full server.
    ASSERT_TRUE(holds_descriptors(server.pid, before + cap, 5000)) << "cap " << cap;
    // -1 stands for "no answer yet" and differs from the 0 of a failed exchange. It is atomic
    // because the thread writes it while the test reads it.
    std::atomic<int> status{-1};
    std::thread third([&] { status = http_exchange(server.port, numbered_upload(0)).status; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // This has to stay an EXPECT: an ASSERT would return with the thread still joinable, and its
    // destructor would then end the whole test program.
    EXPECT_EQ(status.load(), -1) << "served past the cap of " << cap;
    close(silent[0]);
    third.join();
    EXPECT_EQ(status.load(), 201) << "cap " << cap;
    // Starts at 1 because silent[0] is closed already, and closing its number again could hit a
    // descriptor opened since.
    for (std::size_t i = 1; i < silent.size(); ++i) close(silent[i]);
  }
}

TEST(Stop, ARequestInFlightAtTheSignalIsFinished) {
  const std::string database = fresh_sqlite();
  LiveServer server(database);
  ASSERT_TRUE(server.started()) << server.start_output;
  const std::string upload = numbered_upload(0);
  // The last 40 bytes are held back for 1500 ms. The signal goes out at about 500 ms, so it
  // reaches the server while the request is still incomplete.
  const std::size_t half = upload.size() - 40;
  Answer answer;
  std::thread client([&] {
    answer = http_exchange_pieces(server.port, {upload.substr(0, half), upload.substr(half)}, 1500);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(server.pid, SIGTERM);
  client.join();
  EXPECT_EQ(answer.status, 201) << answer.text;
  EXPECT_EQ(server.stop(), 0);
  // Stopped for good: nothing listens any more.
  EXPECT_EQ(http_exchange(server.port, numbered_upload(1)).status, 0);
}

// Gives the stored text, "NULL" for a forgotten hash, or "(no row)". The last also covers a
// database that cannot be opened or a query that cannot be prepared, so such a failure is not
// mistaken for a forgotten hash.
std::string stored_address_hash(const std::string& database, uint64_t id) {
  sqlite3* db = nullptr;
  std::string hash = "(no row)";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT address_hash FROM results WHERE id = ?1", -1, &statement,
                       nullptr);
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(id));
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // The text belongs to the statement and is gone after finalize, so it is copied into `hash`
      // first.
      const unsigned char* text = sqlite3_column_text(statement, 0);
      hash = text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
  }
  // SQLite can hand out a handle even when opening fails, so the close stands outside the branch.
  sqlite3_close(db);
  return hash;
}

// A start forgets the address hashes of results older than the kept days
// and keeps the newer ones.
TEST(Start, AddressHashesPastTheKeptDaysAreForgotten) {
  const std::string database = fresh_sqlite();
  std::string error;
  const OpenStore db = open_store(database, &error);
  ASSERT_NE(db.store, nullptr) << error;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t day_ms = 86400000;
  struct Row {
    uint64_t id;
    int64_t age_days;
    bool kept;
  };
  // With 5 days kept, the ages 6 and 4 lie a day to either side of the limit, so the seconds the
  // test takes cannot move a row across it.
  const Row rows[] = {{11, 40, false}, {12, 6, false}, {13, 4, true}};
  for (const Row& r : rows) {
    NewResult result = test_result(r.id, now_ms - r.age_days * day_ms);
    result.address_hash = "hash" + std::to_string(r.id);
    ASSERT_EQ(db.ops->insert(db.store, result, 0).code, StoreCode::ok);
  }
  db.ops->close(db.store);

  LiveServer server(database, {{"--keep-addresses", "5"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  // The hashes are read only after the server has ended, so what the start forgot must have
  // reached the database file by then.
  EXPECT_EQ(server.stop(), 0);
  for (const Row& r : rows)
    EXPECT_EQ(stored_address_hash(database, r.id), r.kept ? "hash" + std::to_string(r.id) : "NULL")
        << r.age_days << " days old";
}

struct BadStart {
  std::vector<std::string> args;
  const char* in_message;
};

TEST(Start, ARefusedStartSaysWhyInOneLine) {
  const TestPki& pki = test_pki();
  const std::string dir = fresh_sqlite() + ".d";
  mkdir(dir.c_str(), 0700);
  const std::string not_pem = dir + "/not.pem";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a server tries to read it.
  std::ofstream(not_pem) << "not a certificate\n";
  const std::string other_key = dir + "/other.key";
  write_unrelated_key(other_key);
  const std::string db = dir + "/ok.db";
  // Holds its port for the "cannot listen" case, and so must stay alive until the loop is over.
  LiveServer busy(fresh_sqlite());
  ASSERT_TRUE(busy.started());
  const BadStart cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--plain-http", "--rate", "0"}, "--rate"},
      {{"--cert", dir + "/missing.pem", "--key", pki.key, "--database", db}, "certificate"},
      {{"--cert", not_pem, "--key", pki.key, "--database", db}, "certificate"},
      {{"--cert", pki.cert, "--key", other_key, "--database", db}, "cannot use key"},
      {{"--plain-http", "--database", dir + "/no/such/folder/r.db"}, "cannot open database"},
      {{"--plain-http", "--database", "postgresql://nobody@127.0.0.1:1/none"},
       "cannot open database"},
      {{"--plain-http", "--database", db, "--secret-file", dir + "/no/such/secret"}, "secret"},
      {{"--plain-http", "--database", db, "--listen", "127.0.0.1:" + busy.port_text()},
       "cannot listen on 127.0.0.1:"},
      {{"--dev-tls", not_pem + "/sub", "--database", db}, "cannot create"},
  };
  for (const BadStart& c : cases) {
    std::vector<std::string> args = c.args;
    // Port 0 lets the system pick a free port, so the other cases cannot fail over a taken port
    // and hide the error they are meant to show.
    if (std::find(args.begin(), args.end(), "--listen") == args.end())
      args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    RunOptions options;
    // A server that wrongly accepted its options would go on running, so the time limit is what
    // ends such a case.
    options.timeout_seconds = 20;
    const RunOutput run = run_program(SV_SERVER_BINARY, args, options);
    EXPECT_EQ(run.exit_status, 1) << c.in_message << ": " << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("sarvolin-server: error: ")) << run.err;
    EXPECT_NE(run.err.find(c.in_message), std::string::npos) << run.err;
    EXPECT_EQ(split_lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
  }
}

// Without the right to bind a low port the message says what is missing.
TEST(Start, ALowPortWithoutTheRightSaysWhatItNeeds) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv (apt-get install util-linux) to drop the right";
  // A folder of its own outside the test folders (0700), open to the user.
  char pattern[] = "/tmp/sv_app_unprivileged_XXXXXX";
  // mkdtemp writes the final name into the array it is given, so the pattern cannot be a string
  // literal. The folder starts out as 0700, and the chmod below is what lets user 65534 create the
  // database in it.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  chmod(dir.c_str(), 0777);
  RunOptions options;
  options.timeout_seconds = 20;
  // setpriv changes the user and then runs the server in its place, so the exit status and
  // messages are the server's own. Leaving root also drops the capability that binding port 443
  // needs.
  const RunOutput run = run_program(
      kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                 SV_SERVER_BINARY, "--plain-http", "--listen", "127.0.0.1:443", "--database",
                 dir + "/r.db"},
      options);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_NE(run.err.find("root or CAP_NET_BIND_SERVICE"), std::string::npos) << run.err;
  EXPECT_EQ(split_lines(run.err).size(), 1u) << run.err;
}

TEST(Start, HelpListsTheOptions) {
  const RunOutput run = run_program(SV_SERVER_BINARY, {"--help"});
  EXPECT_EQ(run.exit_status, 0);
  for (const char* option : {"--listen", "--database", "--cert", "--key", "--plain-http",
                             "--trust-proxy", "--rate", "--secret-file", "--keep-addresses",
                             "--max-connections", "--max-per-address", "--dev-tls"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

// Returns only the permission bits. A file that cannot be examined gives 0, which matches none of
// the modes expected here.
mode_t file_mode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(Start, DevTlsMakesACaTheBenchmarkTrustsAndKeepsItsKeys) {
  const std::string database = fresh_sqlite();
  const std::string dev = database + ".tls";
  const ServerRun run{{"--dev-tls", dev}, false, true};
  std::string ca;
  std::string secret;
  {
    // The inner block ends this server before `again` starts on the same database and folder.
    LiveServer server(database, run);
    ASSERT_TRUE(server.started()) << server.start_output;
    EXPECT_EQ(file_mode(dev + "/localhost.key"), 0600u);
    EXPECT_EQ(file_mode(database + ".secret"), 0600u);
    ca = file_text(dev + "/ca.pem");
    secret = file_text(database + ".secret");
    EXPECT_GE(secret.size(), 32u);
    const std::string upload = numbered_upload(0);
    const auto client = run_in_child([&] {
      // Set inside the child, so the test's own environment stays as it was. OpenSSL takes its
      // default CA file from SSL_CERT_FILE; clearing SSL_CERT_DIR keeps a folder named in the
      // caller's environment from adding other CAs.
      setenv("SSL_CERT_FILE", (dev + "/ca.pem").c_str(), 1);
      unsetenv("SSL_CERT_DIR");
      https_post_bounded("localhost", server.port_text().c_str(), upload.c_str(),
                         static_cast<int>(upload.size()), kUploadLimits);
    });
    expect_uploaded(client.out);
    EXPECT_EQ(client.err, "");
    EXPECT_EQ(server.stop(), 0);
  }
  LiveServer again(database, run);
  ASSERT_TRUE(again.started()) << again.start_output;
  // A second start must reuse the files. A new CA would make clients that trust the first one
  // refuse the server.
  EXPECT_EQ(file_text(dev + "/ca.pem"), ca);
  EXPECT_EQ(file_text(database + ".secret"), secret);
}

}  // namespace
