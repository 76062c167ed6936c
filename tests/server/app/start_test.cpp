// The server's start: a stop signal ends a start stuck waiting on its
// database, a secret file that is not a private regular file is refused at
// once in one line instead of being used or retried forever, and a
// database target is never shown with its password nor opened as a file
// when it is a connection string.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "live_server.h"
#include "secret.h"
#include "support/run_binary.h"
#include "test_db.h"

namespace {

constexpr int kGuardSeconds = 20;
constexpr const char* kGoodKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

std::string fresh_folder() {
  const std::string db = fresh_sqlite();
  return db.substr(0, db.rfind('/'));
}

// A loopback port that takes connections into its queue and never answers:
// a database server that accepted and then hung.
struct SilentPort {
  int fd = -1;
  int port = 0;
  SilentPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || listen(fd, 8) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    port = ntohs(where.sin_port);
  }
  ~SilentPort() { close(fd); }
  bool connection_waiting(int timeout_ms) const {
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
  }
};

pid_t start_child(const std::vector<std::string>& args, int* out_fd, int* err_fd) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

struct StopCase {
  int signal;
  const char* name;
};

// libpq would wait for the silent server without end (connect_timeout=0):
// only the signal can end this start, and it does so at once, saying so.
TEST(Start, AStopSignalEndsAStartWaitingOnItsDatabase) {
  for (const StopCase& c : {StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"}}) {
    SilentPort database;
    ASSERT_GT(database.port, 0);
    const std::string folder = fresh_folder();
    const std::string target = "postgresql://nobody@127.0.0.1:" + std::to_string(database.port) +
                               "/none?connect_timeout=0";
    int out = -1;
    int err = -1;
    const pid_t pid = start_child({SV_SERVER_BINARY, "--plain-http", "--listen", "127.0.0.1:0",
                                   "--database", target, "--secret-file", folder + "/secret"},
                                  &out, &err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(database.connection_waiting(kGuardSeconds * 1000)) << c.name;
    // Time for the start to have sent its greeting and to wait on the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, c.signal);
    const RunOutput run = collect_child(pid, out, err, kGuardSeconds);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_FALSE(run.timed_out) << c.name;
    EXPECT_LT(seconds, 3.0) << c.name;
    EXPECT_EQ(run.exit_status, 0) << c.name << ": " << run.out << run.err;
    EXPECT_EQ(run.out, std::string("sarvolin-server: stopped by ") + c.name +
                           " while opening the database, before serving\n");
    EXPECT_EQ(run.err, "") << c.name;
  }
}

struct SecretCase {
  const char* what;
  std::function<void(const std::string& path, const std::string& folder)> make;
  const char* in_message;
};

void write_key(const std::string& path, mode_t mode) {
  std::ofstream(path) << kGoodKey << "\n";
  chmod(path.c_str(), mode);
}

TEST(Start, ASecretFileThatIsNotAPrivateRegularFileIsRefused) {
  const SecretCase cases[] = {
      {"a dangling symbolic link",
       [](const std::string& p, const std::string& f) { symlink((f + "/gone").c_str(), p.c_str()); },
       "is a symbolic link"},
      {"a link to a good key",
       [](const std::string& p, const std::string& f) {
         write_key(f + "/real", 0600);
         symlink((f + "/real").c_str(), p.c_str());
       },
       "is a symbolic link"},
      {"a directory", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); },
       "is a directory, not a regular file"},
      {"a named pipe", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
       "is a named pipe, not a regular file"},
      {"group-readable", [](const std::string& p, const std::string&) { write_key(p, 0640); },
       "may be read or written by group or others (mode 0640)"},
      {"world-readable", [](const std::string& p, const std::string&) { write_key(p, 0604); },
       "may be read or written by group or others (mode 0604)"},
      {"world-writable", [](const std::string& p, const std::string&) { write_key(p, 0602); },
       "may be read or written by group or others (mode 0602)"},
      {"too short",
       [](const std::string& p, const std::string&) {
         std::ofstream(p) << "short\n";
         chmod(p.c_str(), 0600);
       },
       "does not hold a key"},
  };
  for (const SecretCase& c : cases) {
    const std::string folder = fresh_folder();
    const std::string secret = folder + "/secret";
    c.make(secret, folder);
    RunOptions options;
    options.timeout_seconds = kGuardSeconds;
    const RunOutput run = run_program(SV_SERVER_BINARY,
                                      {"--plain-http", "--listen", "127.0.0.1:0", "--database",
                                       folder + "/r.db", "--secret-file", secret},
                                      options);
    EXPECT_FALSE(run.timed_out) << c.what;
    EXPECT_EQ(run.exit_status, 1) << c.what << ": " << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("sarvolin-server: error: secret file " + secret + " " +
                                    c.in_message))
        << c.what << ": " << run.err;
    EXPECT_EQ(split_lines(run.err).size(), 1u) << c.what << ": " << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << c.what;
  }
}

// Starts racing to make the missing file all end with the one key that
// won, whole, in a private file, and leave no drafts behind.
TEST(Start, StartsMakingTheSecretAtOnceAgreeOnOneWholeKey) {
  constexpr int kStarts = 8;
  const std::string folder = fresh_folder();
  const std::string path = folder + "/secret";
  std::vector<std::string> keys(kStarts);
  std::vector<std::string> errors(kStarts);
  std::vector<char> ok(kStarts, 0);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.emplace_back([&, i] {
      ok[static_cast<std::size_t>(i)] = load_or_create_secret(
          path, &keys[static_cast<std::size_t>(i)], &errors[static_cast<std::size_t>(i)]);
    });
  for (std::thread& t : starts) t.join();
  for (int i = 0; i < kStarts; ++i) {
    const auto n = static_cast<std::size_t>(i);
    ASSERT_TRUE(ok[n]) << errors[n];
    EXPECT_EQ(keys[n], keys[0]);
  }
  EXPECT_EQ(keys[0].size(), 64u);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1) << "a draft was left behind";
  std::string again;
  std::string error;
  ASSERT_TRUE(load_or_create_secret(path, &again, &error)) << error;
  EXPECT_EQ(again, keys[0]);
}

}  // namespace

// Too few file descriptors fail the start at whichever step runs out
// first, the last of them making the event loops after "listening" was
// printed: every such start must end with status 1 and the reason, never
// with 0 as if it had served and stopped. The limits are raised one at a
// time until the server serves (and is stopped by the run's timeout).
TEST(Start, AStartThatCannotServeFailsAtEveryDescriptorLimit) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  const std::string folder = fresh_folder();
  bool served = false;
  for (int limit = 8; limit <= 64 && !served; ++limit) {
    RunOptions options;
    options.timeout_seconds = 2;
    const RunOutput run = run_program(
        "/usr/bin/prlimit",
        {"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), SV_SERVER_BINARY,
         "--plain-http", "--listen", "127.0.0.1:0", "--database", folder + "/r.db",
         "--secret-file", folder + "/secret"},
        options);
    served = run.timed_out;
    if (served) break;
    EXPECT_EQ(run.exit_status, 1) << "limit " << limit << ": " << run.out << run.err;
    EXPECT_EQ(run.out.find("stopped"), std::string::npos) << "limit " << limit;
    EXPECT_FALSE(run.err.empty()) << "limit " << limit;
  }
  EXPECT_TRUE(served) << "the server never served, even with 64 descriptors";
}

// libpq's keyword=value form is PostgreSQL's, with or without a password;
// a refused target or a database that cannot be reached is one line that
// shows the target without its password, and no file of that name is made.
TEST(Start, ADatabaseTargetIsNeverShownWithItsPasswordNorOpenedAsAFile) {
  const std::string folder = fresh_folder();
  const struct {
    std::string target;
    const char* in_message;
  } refused[] = {
      {"postgresql://sv:hunter2@127.0.0.1:1/none?connect_timeout=2",
       "cannot open database postgresql://sv@127.0.0.1:1/none?connect_timeout=2: cannot connect"},
      {"host=127.0.0.1 port=1 user=sv password=hunter2 dbname=none connect_timeout=2",
       "cannot open database host=127.0.0.1 port=1 user=sv dbname=none connect_timeout=2: "
       "cannot connect"},
      {"host=127.0.0.1 password=hunter2 results=1", "invalid connection option \"results\""},
      {"mysql://sv:hunter2@127.0.0.1/none", "'mysql://sv@127.0.0.1/none' is neither a file path"},
  };
  for (const auto& c : refused) {
    RunOptions options;
    options.timeout_seconds = kGuardSeconds;
    const RunOutput run = run_program(SV_SERVER_BINARY,
                                      {"--plain-http", "--listen", "127.0.0.1:0", "--database",
                                       c.target, "--secret-file", folder + "/secret"},
                                      options);
    EXPECT_EQ(run.exit_status, 1) << c.target << ": " << run.out << run.err;
    EXPECT_NE(run.err.find(c.in_message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
    EXPECT_EQ(split_lines(run.err).size(), 1u) << run.err;
    EXPECT_FALSE(std::filesystem::exists(c.target)) << c.target;
  }

  std::string why_not;
  const std::string uri = fresh_database(Backend::postgresql, &why_not);
  if (uri.empty()) GTEST_SKIP() << why_not;
  const std::string keywords = "host=127.0.0.1 port=" + std::to_string(target_port(uri)) +
                               " user=postgres dbname=" + uri.substr(uri.rfind('/') + 1);
  LiveServer server(keywords, {{"--secret-file", folder + "/pg-secret"}, true});
  ASSERT_TRUE(server.started()) << server.start_output << file_text(server.stderr_file);
  EXPECT_NE(server.start_output.find("(postgresql database)"), std::string::npos);
  EXPECT_EQ(http_exchange(server.port, numbered_upload(0), true).status, 201);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(keywords));
}
