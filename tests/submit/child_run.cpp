// Forked runs with captured output (see child_run.h).

#include "child_run.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

[[noreturn]] void run_child(const std::function<void()>& body, int out_fd, int err_fd) {
  signal(SIGPIPE, SIG_DFL);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  close(out_fd);
  close(err_fd);
  const int before = open_descriptors();
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  const int after = open_descriptors();
  // exit, not _exit: under the sanitizers the leak check runs here.
  std::exit(after == before ? 0 : kLeakedDescriptorStatus);
}

double monotonic_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr int kPollSliceMs = 100;

// Reads both pipes to their ends; false if the guard passed first.
bool collect(int out_fd, int err_fd, ChildRun* run, double guard_end) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run->out, &run->err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (monotonic_seconds() > guard_end) return false;
    if (poll(fds, 2, kPollSliceMs) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(got));
      } else {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  return true;
}

}  // namespace

ChildRun run_in_child(const std::function<void()>& body, int guard_seconds) {
  ChildRun run;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
  // Whatever this process has buffered must not be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return run;
  }
  if (child == 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    run_child(body, out_pipe[1], err_pipe[1]);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  run.hung = !collect(out_pipe[0], err_pipe[0], &run, monotonic_seconds() + guard_seconds);
  if (run.hung) kill(child, SIGKILL);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}
