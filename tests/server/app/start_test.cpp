// The server's start: a stop signal ends a start stuck waiting on its
// database.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"
#include "support/run_binary.h"

namespace {

constexpr int kGuardSeconds = 20;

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

}  // namespace
