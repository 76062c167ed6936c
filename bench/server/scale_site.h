// What the scale benchmark measures against: a database seeded by
// sarvolin-seed (or one given), the real sarvolin-server as a child
// process on plain HTTP, nginx serving the server's own answers as files,
// and what the database holds that the pages are asked for (the newest
// version, its biggest and a small model, a common operating system and
// thread count, two result ids). Each child is started and stopped here;
// none outlives the benchmark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A seeding run: its wall time and the seeder's peak resident size.
struct SeedRun {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};
SeedRun run_seed(const std::string& seed_binary, const std::string& target, long count);

// Rows in the results table, -1 when it cannot be read.
long stored_results(const std::string& target);

// One result as the pages know it, enough to upload another like it.
struct SampleResult {
  std::string id;  // the id's text
  std::string cpu;
  long cores = 0;
  long threads = 0;
  long memory_mb = 0;
  double score = 0;
};

struct SiteFacts {
  std::string version;        // the newest, which the pages show first
  std::string big_model;      // its model with the most counted results
  long big_count = 0;
  std::string small_model;    // its model with the fewest, at least five
  long small_count = 0;
  std::string os;             // its most common operating system
  long threads = 0;           // 16 when some result has it, else the most common count
  SampleResult first;         // two counted results of the biggest model
  SampleResult second;
};
// Read with one pass over the table (GROUP BY), then two lookups; false
// with `error` set when the database cannot be read or holds no results.
bool read_site_facts(const std::string& target, SiteFacts* facts, std::string* error);

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  double first_page_ms = 0;  // from the start to the first answer of "/"
};
// Starts `binary` on 127.0.0.1 (a free port) over plain HTTP with `args`
// added, its standard error going to `log`, and waits for its first page;
// false with `error` set when it did not start.
bool start_server(const std::string& binary, const std::vector<std::string>& args,
                  const std::string& log, ServerProcess* server, std::string* error);
// Runs a program to its end, its output going to `log`; its exit status,
// -1 when it did not exit.
int run_program(const std::vector<std::string>& argv, const std::string& log);
// SIGTERM, then SIGKILL if it has not gone within half a minute.
void stop_child(pid_t pid);

// Waits until the process has used under a tenth of a core for a fifth of
// a second (the work of the last load is over), at most `limit_s`;
// false when it never was.
bool wait_until_quiet(pid_t pid, double limit_s);

// nginx serving `root` on 127.0.0.1, one worker per core, closing after
// each answer as the server does.
struct Nginx {
  pid_t pid = -1;
  int port = 0;
};
// `http_extra` is added to its http block ("gzip on; ...").
bool start_nginx(const std::string& binary, const std::string& dir, const std::string& root,
                 Nginx* nginx, std::string* error, const std::string& http_extra = "");
