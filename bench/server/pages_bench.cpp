// sarvolin-server-pages-bench: how long the pages take over many stored results.
// For each backend (SQLite, and PostgreSQL when its server programs are
// installed) and each size, seeds a fresh database, opens the pages and
// renders each page many times, printing the median and the 99th
// percentile.
//   sarvolin-server-pages-bench [--backends sqlite,postgresql] [--sizes 10000,1000000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_options.h"
#include "escape.h"
#include "id_text.h"
#include "pages.h"
#include "seed.h"
#include "stats.h"
#include "store.h"
#include "test_db.h"
#include "test_result.h"

namespace {

// Renders whose times are kept for each case. One percent of 200 is two, so the 99th percentile
// rests on the few slowest renders and moves easily with noise.
constexpr int kRounds = 200;
// Rendered first and left out of the times, which makes 205 renders per case.
constexpr int kWarmUp = 5;
// The results of one run are all held in memory at once before they are inserted, so this limit
// bounds that vector too.
constexpr int64_t kMaxSize = 100'000'000;  // results seeded at most

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This process's VmRSS, which the kernel gives in KiB, in whole MiB: 204800 becomes 200. strtol
// skips the blanks after the six-character label and stops at the unit. Gives -1 when the line is
// not found.
long resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return -1;
}

// One request to time: `page` is the function that renders it, while `subject` and `query` become
// the first two fields of its PageRequest.
struct Case {
  std::string name;
  PageAnswer (*page)(Pages*, const PageRequest&);
  std::string subject;
  std::string query;
};

// Renders one case over and over and prints a single line for it. Status and size are those of the
// last render; the status shows whether the times belong to a real page or to an error answer.
void time_case(Pages* pages, const Case& c) {
  std::vector<double> times;
  std::size_t bytes = 0;
  int status = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    Clock::time_point start = Clock::now();
    PageAnswer answer = c.page(pages, {c.subject, c.query});
    // Taken while `answer` is still alive, so freeing the body is not part of the time.
    double elapsed = ms_since(start);
    if (i >= kWarmUp) times.push_back(elapsed);
    bytes = answer.body.size();
    status = answer.status;
  }
  // The percentiles expect their samples in ascending order.
  std::sort(times.begin(), times.end());
  std::printf("  %-26s status %d  %8zu bytes  median %8.2f ms  p99 %8.2f ms\n", c.name.c_str(),
              status, bytes, median(times), percentile(times, 99));
}

// The most common model and operating system of the newest version, and
// one of its results, for the model and result pages.
struct Subjects {
  // Copies of the text, since run() frees the results before these are used.
  std::string model;
  std::string os;
  uint64_t result = 0;
};

Subjects pick_subjects(const std::vector<StoredResult>& results) {
  std::map<std::string, std::size_t> models;
  std::map<std::string, std::size_t> systems;
  for (const StoredResult& r : results) {
    if (r.submission.sarvolin_version != "1.10.0" || r.held) continue;
    models[r.model_key]++;
    systems[r.submission.operating_system]++;
  }
  // On a tie max_element keeps the first, and a map is walked in key order: with A=3, B=5, C=5 the
  // answer is B. The same results therefore give the same subjects.
  auto most = [](const std::map<std::string, std::size_t>& counts) {
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  };
  Subjects s;
  s.model = most(models);
  s.os = most(systems);
  for (const StoredResult& r : results) {
    // The same conditions as in the count above, so the model chosen there has at least one result
    // that matches here.
    if (r.model_key == s.model && r.submission.sarvolin_version == "1.10.0" && !r.held) {
      s.result = r.id;
      break;
    }
  }
  return s;
}

bool run(Backend backend, uint64_t count) {
  std::string why_not;
  std::string target = fresh_database(backend, &why_not);
  if (target.empty()) {
    std::printf("%s: skipped (%s)\n", backend_name(backend), why_not.c_str());
    // A backend without a database is skipped and counts as success, so main goes on to the next
    // run.
    return true;
  }
  std::string error;
  OpenStore store = open_store(target, &error);
  if (store.store == nullptr) {
    std::fprintf(stderr, "open_store: %s\n", error.c_str());
    return false;
  }
  std::vector<StoredResult> results = generate_results(count, 7);
  // Started after the results are generated, so the seeding time covers the insertion alone.
  Clock::time_point start = Clock::now();
  if (!insert_results(target, results, &error)) {
    std::fprintf(stderr, "seeding: %s\n", error.c_str());
    return false;
  }
  double seed_ms = ms_since(start);
  Subjects subjects = pick_subjects(results);
  results.clear();
  // clear() keeps the vector's capacity; this asks for it to be given back before the resident
  // memory is first read.
  results.shrink_to_fit();
  long before_mb = resident_mb();
  start = Clock::now();
  Pages* pages = open_pages(store, &error);
  if (pages == nullptr) {
    std::fprintf(stderr, "open_pages: %s\n", error.c_str());
    return false;
  }
  double open_ms = ms_since(start);
  // The memory figure carries its sign because it is a difference and may be negative.
  std::printf(
      "%s, %llu results: seeded in %.0f ms, pages opened in %.0f ms, resident %+ld MB\n",
      backend_name(backend), static_cast<unsigned long long>(count), seed_ms, open_ms,
      resident_mb() - before_mb);
  std::string model_key = url_component(subjects.model);
  std::string id = id_text(subjects.result);
  // The three model page cases use the same model and so differ by their query alone.
  const Case cases[] = {
      {"leaderboard", serve_leaderboard, "", ""},
      {"leaderboard, os+threads", serve_leaderboard, "",
       "os=" + url_component(subjects.os) + "&threads=16"},
      {"leaderboard, search", serve_leaderboard, "", "q=ryzen&sort=count&order=asc"},
      {"leaderboard csv", serve_leaderboard, "", "format=csv"},
      {"model page (largest)", serve_model, model_key, ""},
      {"model page, highlight", serve_model, model_key, "highlight=" + id},
      {"model page, by received", serve_model, model_key, "sort=received&order=asc&page=3"},
      {"result page", serve_result, id, ""},
  };
  for (const Case& c : cases) time_case(pages, c);

  // One new upload: the first page after it pays for reading the change.
  NewResult fresh = test_result(0x123456789abcdefull, 1797000000000, 28000,
                                "AMD Ryzen 7 3700X 8-Core Processor");
  fresh.submission.operating_system = "Arch Linux";
  fresh.submission.sarvolin_version = "1.10.0";
  store.ops->insert(store.store, fresh, 0);
  pages_note_write(pages);  // as the program does after an upload
  // Started after the insert and the note, so only the page is timed. It is measured once, without
  // warm-up, because a second render would no longer have the change to read.
  start = Clock::now();
  serve_leaderboard(pages, {});
  std::printf("  %-26s %.2f ms\n", "leaderboard after upload", ms_since(start));
  // The pages were opened over this store, so they are closed before it.
  close_pages(pages);
  store.ops->close(store.store);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each finished case at once even when the output goes to a file or a pipe.
  // It has to be set before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int64_t> sizes = {10000, 1000000};
  std::vector<Backend> backends = {Backend::sqlite, Backend::postgresql};
  const BenchOption options[] = {
      backends_option("--backends", &backends,
                      "the databases, each seeded afresh per size (default sqlite,postgresql)"),
      integers_option("--sizes", &sizes, 1, kMaxSize, "N,N,...",
                      "results seeded, one run per count (default 10000,1000000)"),
  };
  read_bench_options_or_exit(argc, argv, "sarvolin-server-pages-bench",
                             "Render times of the pages over many seeded results.", options);
  // The defaults make four runs, both sizes for one backend and then for the other. The first run
  // that fails ends the program with status 1.
  for (Backend backend : backends) {
    for (int64_t size : sizes) {
      if (!run(backend, static_cast<uint64_t>(size))) return 1;
    }
  }
  return 0;
}
