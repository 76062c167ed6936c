// What the server benchmarks share: the monotonic clock, reading a
// process's processor time and memory from /proc, and the upload they send.
// Their percentiles are the pages' own (stats.h), over samples sorted
// ascending.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

inline double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline void sleep_ms(double ms) {
  if (ms <= 0) return;
  timespec pause = {static_cast<time_t>(ms / 1000),
                    static_cast<long>(static_cast<long long>(ms * 1e6) % 1000000000LL)};
  nanosleep(&pause, nullptr);
}

// The whole file, what was read before an error, "" when it cannot be
// opened. Read with read(2): a /proc file of a thread that ends meanwhile
// fails its read with ESRCH, which libstdc++'s streams throw.
inline std::string file_text(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

// From a /proc stat file (a process's or one thread's): user + system time
// in milliseconds and the parent's pid. The name in parentheses may hold
// blanks, so the fields are counted from the last ')'.
inline bool read_proc_stat(const std::string& path, double* cpu_ms, pid_t* parent) {
  const std::string text = file_text(path);
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
  int ppid = 0;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (std::sscanf(text.c_str() + close_paren + 2,
                  "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ppid, &user,
                  &system) != 3)
    return false;
  *cpu_ms = static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  *parent = ppid;
  return true;
}

// A process's processor time so far (all its threads), 0 when unreadable.
inline double process_cpu_ms(pid_t pid) {
  double used = 0;
  pid_t parent = 0;
  return read_proc_stat("/proc/" + std::to_string(pid) + "/stat", &used, &parent) ? used : 0;
}

// The same of a process and its children (nginx: the master and its
// workers), 0 when the process's own is unreadable.
inline double process_and_children_cpu_ms(pid_t pid) {
  double total = 0;
  pid_t parent = 0;
  if (!read_proc_stat("/proc/" + std::to_string(pid) + "/stat", &total, &parent)) return 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return total;
  while (dirent* entry = readdir(proc)) {
    const pid_t child_pid = std::atoi(entry->d_name);
    double child = 0;
    if (child_pid > 0 &&
        read_proc_stat("/proc/" + std::to_string(child_pid) + "/stat", &child, &parent) &&
        parent == pid)
      total += child;
  }
  closedir(proc);
  return total;
}

// A /proc/PID/status figure in KiB ("VmRSS:", "VmHWM:"), -1 when unreadable.
inline long status_kib(pid_t pid, const char* field) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = text.find(field);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::strlen(field));
}

// The upload the benchmarks send: the benchmark's own body shape, made
// distinct by `n` (the duration) so that no two are replays.

inline std::string bench_upload_body(uint64_t n) {
  char body[512];
  std::snprintf(body, sizeof body,
                "{\"cpu\":\"Bench CPU @ 3.00GHz\",\"cpu_cores\":8,\"cpu_threads\":16,"
                "\"memory_mb\":32000,\"operating_system\":\"Debian GNU/Linux 12\","
                "\"compiler\":\"g++ 12.2.0\",\"sarvolin_version\":\"0.1.2\","
                "\"score\":12345.67,\"duration_ms\":%llu}",
                static_cast<unsigned long long>(36000 + n));
  return body;
}

// The whole request, one per connection as the benchmark sends it.
inline std::string bench_upload_request(uint64_t n) {
  const std::string body = bench_upload_body(n);
  return "POST /api/v1/submissions HTTP/1.1\r\nHost: localhost:443\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
