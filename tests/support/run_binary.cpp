/*
 * Runs a program with its three standard streams on pipes and gathers its output until both output
 * pipes close or time runs out. run_program forks, the child rewires its descriptors and calls
 * execve, and the parent writes the input and hands the remaining pipe ends to collect_child. That
 * function owns the two read ends and reaps the child.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fds[0], fds[1]};
}

[[noreturn]] void exec_child(const std::string& path, const std::vector<std::string>& args,
                             const RunOptions& options, const std::string& argv0,
                             const Pipe& in, const Pipe& out, const Pipe& err) {
  // dup2 leaves close-on-exec off on the copies, so the standard streams survive execve while the
  // original pipe ends, opened with O_CLOEXEC, close there.
  dup2(in.read_end, STDIN_FILENO);
  dup2(out.write_end, STDOUT_FILENO);
  dup2(err.write_end, STDERR_FILENO);
  if (options.address_space_limit > 0) {
    rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                 static_cast<rlim_t>(options.address_space_limit)};
    setrlimit(RLIMIT_AS, &limit);
  }
  // putenv keeps the pointer and copies nothing, so the strings must live until execve; options
  // outlives that call.
  for (const std::string& entry : options.env) putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.empty() ? path.c_str() : argv0.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execve(path.c_str(), argv.data(), environ);
  // Reached only when execve fails. _exit skips the exit handlers and stdio flushing that the
  // child inherited from the test process.
  _exit(127);
}

double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

RunOutput run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& options, const std::string& argv0) {
  const Pipe in = make_pipe();
  const Pipe out = make_pipe();
  const Pipe err = make_pipe();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) exec_child(path, args, options, argv0, in, out, err);

  // The parent must drop its own write ends, or collect_child would never see end of file on them.
  close(in.read_end);
  close(out.write_end);
  close(err.write_end);
  // Writing to a child that has already exited then fails with EPIPE instead of ending the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  // The stdin text is small; a child that never reads it must not block us.
  fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  if (!options.stdin_text.empty() &&
      write(in.write_end, options.stdin_text.data(), options.stdin_text.size()) < 0) {
    // The child may have exited already; its output still tells the story.
  }
  close(in.write_end);

  return collect_child(child, out.read_end, err.read_end, options.timeout_seconds,
                       options.stop_after);
}

RunOutput collect_child(pid_t child, int out_fd, int err_fd, int timeout_seconds,
                        const std::string& stop_after) {
  RunOutput result;
  std::string* sinks[2] = {&result.out, &result.err};
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  const double deadline = monotonic_now() + timeout_seconds;
  int open_streams = 2;
  while (open_streams > 0) {
    const double left = deadline - monotonic_now();
    if (left <= 0) {
      result.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    // The cast rounds down, so the extra millisecond keeps the last wait from becoming a busy
    // poll: 0.0004 s gives 0 + 1 = 1 ms.
    const int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        // Searching all the output so far finds a marker split between two reads. After the kill
        // the loop goes on, draining what the pipes still hold.
        if (!stop_after.empty() && !result.stopped &&
            result.out.find(stop_after) != std::string::npos) {
          result.stopped = true;
          kill(child, SIGKILL);
        }
      } else {
        // End of file and a read error both finish the stream; poll ignores an entry whose
        // descriptor is negative.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a", because start then equals the
  // size.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
