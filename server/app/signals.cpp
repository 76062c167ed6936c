// Reading the signals while serving, and the stop's guard thread.

#include "signals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "log.h"

namespace {

constexpr int kTickMs = 1000;

sigset_t set_of(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int n : numbers) sigaddset(&set, n);
  return set;
}

int64_t now_ms() { return log_clock_ms(); }

// SIGHUP and SIGUSR1: the one file the server writes to is opened again.
void reopen_logs(uint32_t number) {
  std::string what;
  std::string error;
  if (!reopen_request_log(&what, &error)) {
    log_line(LogLevel::error, std::string(signal_name(number)) + ": " + error);
    return;
  }
  if (what.empty())
    what = "nothing to reopen: the request log is not a file";
  log_line(LogLevel::notice, std::string(signal_name(number)) + ": " + what +
                                 "; the options, certificate and database are read at start "
                                 "only (restart to change them)");
}

bool is_stop(uint32_t number) { return number == SIGTERM || number == SIGINT; }

// One signal from `fd`, 0 when none could be read.
uint32_t read_signal(int fd) {
  signalfd_siginfo info = {};
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return info.ssi_signo;
}

struct StopGuard {
  int signal_fd = -1;
  int over_fd = -1;
  int64_t until_ms = 0;
  std::atomic<const char*> step{"stopping"};
  std::thread thread;
};

StopGuard guard;

[[noreturn]] void end_now(const std::string& why) {
  log_line(LogLevel::warning, why + " (the stop still waited for " + guard.step.load() +
                                  "); ending now, what waits on it is left undone");
  flush_log_repeats(now_ms() + kRepeatWindowMs);
  std::printf("sarvolin-server: stopped\n");
  std::fflush(stdout);
  _exit(0);
}

void guard_loop() {
  pthread_setname_np(pthread_self(), "sv-stop");
  pollfd entries[2] = {{guard.signal_fd, POLLIN, 0}, {guard.over_fd, POLLIN, 0}};
  for (;;) {
    const int64_t left = guard.until_ms - now_ms();
    if (left <= 0)
      end_now("the stop did not end within " + std::to_string(kStopBoundMs / 1000) + " s");
    const int ready = poll(entries, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if ((entries[1].revents & POLLIN) != 0) return;
    if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;
    // Another stop signal changes nothing: the stop already has its bound,
    // and a script that signals twice must not cut the answers short.
    const uint32_t number = read_signal(guard.signal_fd);
    if (number != 0 && !is_stop(number)) reopen_logs(number);
  }
}

}  // namespace

sigset_t stop_signals() { return set_of({SIGTERM, SIGINT}); }
sigset_t server_signals() { return set_of({SIGTERM, SIGINT, SIGHUP, SIGUSR1}); }

const char* signal_name(uint32_t number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    default: return "a signal";
  }
}

uint32_t wait_for_stop(int signal_fd) {
  pollfd entry = {signal_fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, kTickMs);
    flush_log_repeats(now_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      log_format(LogLevel::error, "cannot wait for signals: %s", std::strerror(errno));
      return 0;
    }
    if (ready == 0) continue;
    const uint32_t number = read_signal(signal_fd);
    if (is_stop(number)) return number;
    if (number != 0) reopen_logs(number);
  }
}

void begin_stop_guard(int signal_fd) {
  guard.signal_fd = signal_fd;
  guard.over_fd = eventfd(0, EFD_CLOEXEC);
  guard.until_ms = now_ms() + kStopBoundMs;
  // Without its own wake-up the guard could not be told the stop ended;
  // it then ends the process at the bound, which is what it is for.
  try {
    guard.thread = std::thread(guard_loop);
  } catch (const std::system_error&) {
    log_line(LogLevel::warning, "cannot start the stop's guard: this stop waits as long as "
                                "the database does");
  }
}

void stop_step(const char* step) { guard.step = step; }

void end_stop_guard() {
  if (guard.thread.joinable()) {
    const uint64_t one = 1;
    if (write(guard.over_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      // The guard then ends the process at its bound, after everything here
      // was done: nothing is lost.
    }
    guard.thread.join();
  }
  flush_log_repeats(now_ms() + kRepeatWindowMs);
  if (guard.over_fd >= 0) close(guard.over_fd);
  if (guard.signal_fd >= 0) close(guard.signal_fd);
  guard.over_fd = guard.signal_fd = -1;
}
