// Forked runs with captured output (see child_run.h).

#include "child_run.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

RunOutput run_in_child(const std::function<void()>& body, int guard_seconds) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  // Whatever this process has buffered must not be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return {};
  }
  if (child == 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    run_child(body, out_pipe[1], err_pipe[1]);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  return collect_child(child, out_pipe[0], err_pipe[0], guard_seconds);
}
