// The operator's command (sarvolin-server remove|hold|release|uploads-from
// |backup) against a real server on each backend: catches a change the
// running server's pages do not follow, a hold the plausibility rule
// undoes, an address digest that finds other uploads than its own, a
// command line read loosely, and a backup taken under load that lacks a
// result answered 201 before it began.

#include <glob.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "live_server.h"
#include "support/run_binary.h"
#include "test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pages read the change log once a second: a change shows by then, on
// a slow machine a few seconds later.
constexpr auto kFollowBound = std::chrono::seconds(5);

// Connection: close asks the server to end the connection after its answer, so no request depends
// on an earlier one.
std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// Runs the real program as a process of its own, so what the tests see is its exit status and its
// two output streams. ItsLineIsReadStrictly calls parse_command in this process instead.
RunOutput command(const std::vector<std::string>& args) {
  RunOptions options;
  options.timeout_seconds = 30;
  return run_program(SV_SERVER_BINARY, args, options);
}

// Waits until `path` answers `status` and, when given, holds `text`.
bool shows(const LiveServer& server, const std::string& path, int status,
           const std::string& text = "") {
  // One deadline for the whole wait, set before the first request, so slow answers use up the same
  // five seconds as the pauses between them.
  const auto until = Clock::now() + kFollowBound;
  for (;;) {
    const Answer answer = http_exchange(server.port, get_request(path), true);
    // An empty `text` is found at position 0 of any body, so the default leaves the status as the
    // only condition.
    if (answer.status == status && answer.body.find(text) != std::string::npos) return true;
    // The clock is looked at only after a failed attempt: the page is asked at least once, and an
    // answer that comes late but fits still counts.
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Needs neither server nor database. A rejected row gives a fragment of its message, so a line
// refused for some other reason than the one meant fails too.
TEST(Command, ItsLineIsReadStrictly) {
  // One byte over the 200 that the error message allows.
  const std::string long_reason(201, 'x');
  const struct {
    std::vector<std::string_view> args;
    bool ok;
    const char* in_error;
  } cases[] = {
      {{"remove", "0000000000001"}, true, ""},
      {{"hold", "0000000000001", "--reason", "Copied from another run."}, true, ""},
      {{"hold", "--reason=Copied.", "0000000000001", "--database", "/x/r.db"}, true, ""},
      {{"release", "0000000000001", "--database", "postgresql://u:pw@h/db"}, true, ""},
      {{"uploads-from", "2001:DB8::1"}, true, ""},
      {{"uploads-from", "--digest", "6FED2D0214A950AD"}, true, ""},
      {{"backup", "/tmp/copy.db"}, true, ""},
      {{"remove"}, false, "remove needs its ID"},
      {{"remove", "not-an-id"}, false, "wants a result's id"},
      {{"remove", "0000000000001", "0000000000002"}, false, "takes one ID"},
      {{"remove", "0000000000001", "--reason", "x"}, false, "--reason goes with hold only"},
      {{"hold", "0000000000001", "--reason", "two\nlines"}, false, "--reason wants one line"},
      {{"hold", "0000000000001", "--reason", long_reason}, false, "at most 200 bytes"},
      {{"uploads-from"}, false, "an address or --digest HEX"},
      {{"uploads-from", "10.0.0.1", "--digest", "6fed2d0214a950ad"}, false, "one of the two"},
      {{"uploads-from", "host.example"}, false, "wants an IPv4 or IPv6 address"},
      {{"uploads-from", "--digest", "6fed2d02"}, false, "16 to 64 hexadecimal digits"},
      {{"uploads-from", "--digest", "6fed2d0214a950az"}, false, "16 to 64 hexadecimal digits"},
      {{"backup", "/tmp/c.db", "--database", "postgresql://h/db"}, false, "pg_dump"},
      {{"remove", "0000000000001", "--database", "mysql://h/db"}, false, "--database: "},
      {{"remove", "0000000000001", "--bogus"}, false, "unknown option '--bogus'"},
      {{"remove", "0000000000001", "--database"}, false, "--database needs a value"},
  };
  for (const auto& c : cases) {
    const CommandOutcome outcome = parse_command(c.args);
    EXPECT_EQ(outcome.ok, c.ok) << c.args[0] << " " << outcome.error;
    if (!c.ok) {
      EXPECT_NE(outcome.error.find(c.in_error), std::string::npos) << outcome.error;
    }
  }
  // Upper-case digits are accepted and come out in lower case, so one digest has one spelling from
  // here on.
  const CommandOutcome digest = parse_command({"uploads-from", "--digest", "6FED2D0214A950AD"});
  EXPECT_EQ(digest.command.digest, "6fed2d0214a950ad");
  // The group 0 is absorbed by the :: beside it and the letters are lowered: different spellings
  // of one address end as the same text.
  const CommandOutcome address = parse_command({"uploads-from", "2001:DB8:0::1"});
  EXPECT_EQ(address.command.address, "2001:db8::1");
  // Neither --secret-file nor --database was given, so this is the default path.
  EXPECT_EQ(address.command.secret_file, "results.db.secret");
}

// Each test runs once per backend, with a database and a server of its own. The server and the
// commands are separate processes that meet only in the database `target_` names.
class CommandOnServer : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why_not;
    target_ = fresh_database(GetParam(), &why_not);
    // A backend that cannot be had here skips its tests, with the reason, instead of failing them.
    // After a skip or a failed assertion in SetUp the test body does not run, so the bodies use
    // server_ without checking it.
    if (target_.empty()) GTEST_SKIP() << why_not;
    server_ = std::make_unique<LiveServer>(target_, ServerRun{{"--rate", "1000"}, true});
    ASSERT_TRUE(server_->started()) << server_->start_output;
  }
  // Adds the database under test behind the caller's own arguments, so callers leave --database
  // out.
  RunOutput run(std::vector<std::string> args) {
    args.insert(args.end(), {"--database", target_});
    return command(args);
  }
  std::string target_;
  std::unique_ptr<LiveServer> server_;
};

TEST_P(CommandOnServer, RemoveHoldAndReleaseShowOnTheRunningServersPages) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const Answer created = http_exchange(server_->port, numbered_upload(i), true);
    ASSERT_EQ(created.status, 201) << created.text;
    ids.push_back(created_id(created));
  }

  // From here ids[0] is held and released, and ids[1] is removed. The server keeps running
  // meanwhile and has to notice the change by itself.
  RunOutput held = run({"hold", ids[0], "--reason", "Copied from another run."});
  EXPECT_EQ(held.exit_status, kCommandDone) << held.err;
  EXPECT_EQ(held.out, "sarvolin-server: held result " + ids[0] +
                          " back: Copied from another run.\n");
  EXPECT_TRUE(shows(*server_, "/held", 200, "Copied from another run."));
  EXPECT_TRUE(shows(*server_, "/api/v1/submissions/" + ids[0], 200, "\"held\":true"));
  // A server started anew reads the model's held results with its first
  // upload of it, and the rule looks at them again (a model whose scores
  // do not spread lets it judge none implausible): the operator's hold is
  // not the rule's to release.
  EXPECT_EQ(server_->stop(), 0);
  // make_unique starts the new server before the assignment destroys the old object, so the stop()
  // above is what keeps the two from running at once. The same target_ carries the stored results
  // and the hold over.
  server_ = std::make_unique<LiveServer>(target_, ServerRun{{"--rate", "1000"}, true});
  ASSERT_TRUE(server_->started()) << server_->start_output;
  // The numbers go on after the 0 to 2 used above, so no upload repeats an earlier one.
  for (int i = 3; i < 8; ++i)
    EXPECT_EQ(http_exchange(server_->port, numbered_upload(i), true).status, 201);
  EXPECT_TRUE(shows(*server_, "/api/v1/submissions/" + ids[0], 200, "\"held\":true"));

  const RunOutput released = run({"release", ids[0]});
  EXPECT_EQ(released.exit_status, kCommandDone) << released.err;
  EXPECT_EQ(released.out, "sarvolin-server: released result " + ids[0] + "\n");
  EXPECT_TRUE(shows(*server_, "/api/v1/submissions/" + ids[0], 200, "\"held\":false"));
  // Releasing a result that is not held changes nothing and says so in a message of its own.
  EXPECT_EQ(run({"release", ids[0]}).out,
            "sarvolin-server: result " + ids[0] + " was not held back; it is shown\n");

  const RunOutput removed = run({"remove", ids[1]});
  EXPECT_EQ(removed.exit_status, kCommandDone) << removed.err;
  EXPECT_TRUE(shows(*server_, "/results/" + ids[1], 404));
  EXPECT_TRUE(shows(*server_, "/api/v1/submissions/" + ids[1], 404));
  // Once the result is gone, all three actions must answer alike: the status for an unknown
  // result, and the message on standard error.
  for (const char* action : {"remove", "hold", "release"}) {
    const RunOutput again = run({action, ids[1]});
    EXPECT_EQ(again.exit_status, kNoSuchResult) << action << again.out;
    EXPECT_EQ(again.err, "sarvolin-server: error: no result " + ids[1] + "\n") << action;
  }
  EXPECT_EQ(server_->stop(), 0);
}

// The address's keyed hash, made with the server's key, finds exactly its
// uploads; so does the request log's client digest.
TEST_P(CommandOnServer, AnAddressOrItsDigestListsWhatItUploaded) {
  // A set, so the comparison below does not depend on the order in which the command lists
  // results.
  std::set<std::string> mine;
  for (int i = 0; i < 3; ++i) mine.insert(created_id(http_exchange(server_->port, numbered_upload(i), true)));
  // One upload from another address, which neither listing may show.
  const int other = connect_from(server_->port, "127.0.0.2");
  ASSERT_GE(other, 0);
  const std::string upload = numbered_upload(99);
  ASSERT_EQ(write(other, upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
  std::string answer;
  char chunk[4096];
  // read gives 0 once the server has closed its end and a negative value on an error; either ends
  // the loop.
  for (ssize_t got; (got = read(other, chunk, sizeof chunk)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(got));
  close(other);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
  // The digest is keyed, so the command must be given the running server's own key file to arrive
  // at the same value.
  const RunOutput listed = run({"uploads-from", "127.0.0.1", "--secret-file", server_->secret_file});
  ASSERT_EQ(listed.exit_status, kCommandDone) << listed.err;
  const std::vector<std::string> lines = split_lines(listed.out);
  ASSERT_EQ(lines.size(), 2 + mine.size()) << listed.out;
  EXPECT_TRUE(lines[0].starts_with("sarvolin-server: 127.0.0.1 is client=")) << lines[0];
  // Skips the 7 characters of "client=" and takes 16 digits, the shortest digest that --digest
  // accepts.
  const std::string digest = lines[0].substr(lines[0].find("client=") + 7, 16);
  std::set<std::string> found;
  // An id is the first 13 characters of its line.
  for (std::size_t i = 2; i < lines.size(); ++i) found.insert(lines[i].substr(0, 13));
  EXPECT_EQ(found, mine);

  // A digest needs no key file, and its listing has one line less at the top: 1 + 3 here.
  const RunOutput by_digest = run({"uploads-from", "--digest", digest});
  EXPECT_EQ(split_lines(by_digest.out).size(), 1 + mine.size()) << by_digest.out;
  // Finding nothing is a valid answer and exits with success, unlike the missing key file below,
  // without which an address cannot be hashed.
  const RunOutput nobody = run({"uploads-from", "192.0.2.1", "--secret-file", server_->secret_file});
  EXPECT_EQ(nobody.exit_status, kCommandDone);
  EXPECT_NE(nobody.out.find("no result holds that address hash"), std::string::npos) << nobody.out;
  const RunOutput no_key = run({"uploads-from", "127.0.0.1", "--secret-file", target_ + ".none"});
  EXPECT_EQ(no_key.exit_status, kCommandFailed);
  EXPECT_NE(no_key.err.find("does not exist"), std::string::npos) << no_key.err;
  EXPECT_EQ(server_->stop(), 0);
}

// The first PostgreSQL build's program of that name, "" when none.
std::string postgresql_program(const char* name) {
  glob_t found;
  std::string path;
  // The asterisk stands for the version directory. glob sorts its matches as text, so "first" is
  // not by number: 16 comes before 9.6.
  const std::string pattern = std::string("/usr/lib/postgresql/*/bin/") + name;
  // The assignment copies the path, which must happen before globfree releases the list.
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) path = found.gl_pathv[0];
  globfree(&found);
  return path;
}

// The backup of each backend as the manual gives it, taken while clients
// upload; restored, it holds every result answered 201 before it began.
bool back_up_and_restore(Backend backend, const std::string& target, std::string* restored,
                         std::string* error) {
  // The copy is itself a database file, so its path is already the restored target.
  if (backend == Backend::sqlite) {
    *restored = target + ".copy";
    const RunOutput copied = command({"backup", *restored, "--database", target});
    *error = copied.err;
    return copied.exit_status == kCommandDone;
  }
  // The backup command refuses a PostgreSQL database and points to pg_dump, so this branch dumps
  // with that and loads the dump into a second, fresh database.
  const std::string pg_dump = postgresql_program("pg_dump");
  const std::string pg_restore = postgresql_program("pg_restore");
  const std::string dump = fresh_sqlite() + ".dump";
  RunOptions options;
  options.timeout_seconds = 60;
  // pg_restore reads the custom format, not a plain SQL script.
  const RunOutput dumped =
      run_program(pg_dump, {"--format=custom", "--file=" + dump, target}, options);
  std::string why_not;
  *restored = fresh_database(Backend::postgresql, &why_not);
  // With --no-owner the restored tables belong to the connecting role, so the roles of the dumped
  // database need not exist.
  const RunOutput loaded =
      run_program(pg_restore, {"--no-owner", "--dbname=" + *restored, dump}, options);
  *error = dumped.err + loaded.err + why_not;
  // The return value alone decides; `error` may hold warnings after a success.
  return dumped.exit_status == 0 && loaded.exit_status == 0;
}

TEST_P(CommandOnServer, ABackupTakenUnderLoadHoldsEveryResultStoredBeforeIt) {
  if (GetParam() == Backend::postgresql && postgresql_program("pg_dump").empty())
    GTEST_SKIP() << "no pg_dump (apt-get install postgresql-client)";
  // Guards `stored` while the clients append to it. After the joins this thread is the only one
  // left and reads it without the lock.
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> stored;
  std::atomic<bool> loading{true};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c)
    clients.emplace_back([&, c] {
      // The flag is read between uploads, so one under way is finished and recorded before its
      // thread ends.
      for (int i = 0; loading.load(); ++i) {
        // Each client has its own range of numbers: client 0 counts from 0, client 1 from 100000,
        // client 2 from 200000.
        const Answer answer = http_exchange(server_->port, numbered_upload(c * 100000 + i), true);
        if (answer.status != 201) continue;
        std::lock_guard<std::mutex> lock(mutex);
        // The time is taken after the 201 has arrived, so a time before `began` proves the result
        // was answered before the backup started. One answered just before but stamped after is
        // merely left out.
        stored.emplace_back(Clock::now(), created_id(answer));
      }
    });
  // Lets results pile up before the backup; the shorter pause after it lets more arrive once it
  // has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto began = Clock::now();
  std::string restored;
  std::string error;
  const bool backed_up = back_up_and_restore(GetParam(), target_, &restored, &error);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The clients are stopped and joined before the outcome is asserted: a failed ASSERT returns
  // from the test, and destroying a thread not yet joined would end the whole program.
  loading = false;
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(backed_up) << error;
  EXPECT_EQ(server_->stop(), 0);

  std::vector<std::string> before;
  for (const auto& [when, id] : stored)
    if (when < began) before.push_back(id);
  // Without results on both sides of `began` the check below would prove little: more than ten
  // must come before it, and at least one after.
  ASSERT_GT(before.size(), 10u) << "the load stored too little to tell";
  ASSERT_LT(before.size(), stored.size()) << "nothing was stored during the backup";
  LiveServer from_backup(restored, {{}, true});
  ASSERT_TRUE(from_backup.started()) << from_backup.start_output;
  int missing = 0;
  // Counts every loss instead of stopping at the first, so a failure tells how much of the total
  // is gone.
  for (const std::string& id : before)
    missing += http_exchange(from_backup.port, get_request("/api/v1/submissions/" + id), true)
                   .status != 200;
  EXPECT_EQ(missing, 0) << "of " << before.size();
  EXPECT_EQ(from_backup.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, CommandOnServer,
                         testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const testing::TestParamInfo<Backend>& param) {
                           // Ends each test's name with its backend's name instead of an index.
                           return std::string(backend_name(param.param));
                         });

}  // namespace
