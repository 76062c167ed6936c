// sarvolin-server-pages-bench: how long the pages take over many stored results.
// For each backend (SQLite, and PostgreSQL when its server programs are
// installed) and each size, seeds a fresh database, opens the pages and
// renders each page many times, printing the median and the 99th
// percentile.
//   sarvolin-server-pages-bench [sqlite|postgresql] [SIZE...]   (default both, 10000 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "escape.h"
#include "id_text.h"
#include "pages.h"
#include "seed.h"
#include "store.h"
#include "test_db.h"
#include "text.h"

namespace {

constexpr int kRounds = 200;
constexpr int kWarmUp = 5;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return -1;
}

struct Case {
  std::string name;
  PageAnswer (*page)(Pages*, const PageRequest&);
  std::string subject;
  std::string query;
};

void time_case(Pages* pages, const Case& c) {
  std::vector<double> times;
  std::size_t bytes = 0;
  int status = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    Clock::time_point start = Clock::now();
    PageAnswer answer = c.page(pages, {c.subject, c.query});
    double elapsed = ms_since(start);
    if (i >= kWarmUp) times.push_back(elapsed);
    bytes = answer.body.size();
    status = answer.status;
  }
  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  std::printf("  %-26s status %d  %8zu bytes  median %8.2f ms  p99 %8.2f ms\n", c.name.c_str(),
              status, bytes, median, p99);
}

// The most common model and operating system of the newest version, and
// one of its results, for the model and result pages.
struct Subjects {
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
  auto most = [](const std::map<std::string, std::size_t>& counts) {
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  };
  Subjects s;
  s.model = most(models);
  s.os = most(systems);
  for (const StoredResult& r : results) {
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
    return true;
  }
  std::string error;
  OpenStore store = open_store(target, &error);
  if (store.store == nullptr) {
    std::fprintf(stderr, "open_store: %s\n", error.c_str());
    return false;
  }
  std::vector<StoredResult> results = generate_results(count, 7);
  Clock::time_point start = Clock::now();
  if (!insert_results(target, results, &error)) {
    std::fprintf(stderr, "seeding: %s\n", error.c_str());
    return false;
  }
  double seed_ms = ms_since(start);
  Subjects subjects = pick_subjects(results);
  results.clear();
  results.shrink_to_fit();
  long before_mb = resident_mb();
  start = Clock::now();
  Pages* pages = open_pages(target, &error);
  if (pages == nullptr) {
    std::fprintf(stderr, "open_pages: %s\n", error.c_str());
    return false;
  }
  double open_ms = ms_since(start);
  std::printf(
      "%s, %llu results: seeded in %.0f ms, pages opened (full load) in %.0f ms, "
      "cache %ld MB\n",
      backend_name(backend), static_cast<unsigned long long>(count), seed_ms, open_ms,
      resident_mb() - before_mb);
  std::string model_key = url_component(subjects.model);
  std::string id = id_text(subjects.result);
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
  NewResult fresh;
  fresh.id = 0x123456789abcdefull;
  fresh.submission.cpu = "AMD Ryzen 7 3700X 8-Core Processor";
  fresh.submission.cpu_cores = 8;
  fresh.submission.cpu_threads = 16;
  fresh.submission.memory_mb = 32768;
  fresh.submission.operating_system = "Arch Linux";
  fresh.submission.compiler = "gcc 14.2.0";
  fresh.submission.sarvolin_version = "1.10.0";
  fresh.submission.score = 28000;
  fresh.submission.duration_ms = 70000;
  fresh.model_key = "amd ryzen 7 3700x";
  fresh.address_hash = "a";
  fresh.body_digest = "b";
  fresh.token_hash = "c";
  fresh.received_ms = 1797000000000;
  store.ops->insert(store.store, fresh, 0);
  pages_note_write(pages);  // as the program does after an upload
  start = Clock::now();
  serve_leaderboard(pages, {});
  std::printf("  %-26s %.2f ms\n", "leaderboard after upload", ms_since(start));
  close_pages(pages);
  store.ops->close(store.store);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<uint64_t> sizes;
  std::vector<Backend> backends;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "sqlite") {
      backends.push_back(Backend::sqlite);
    } else if (arg == "postgresql") {
      backends.push_back(Backend::postgresql);
    } else {
      uint64_t size = 0;
      if (!parse_integer(arg, 1, std::numeric_limits<uint64_t>::max(), &size)) {
        std::fprintf(stderr, "usage: sarvolin-server-pages-bench [sqlite|postgresql] [SIZE...]\n");
        return 2;
      }
      sizes.push_back(size);
    }
  }
  if (sizes.empty()) sizes = {10000, 1000000};
  if (backends.empty()) backends = {Backend::sqlite, Backend::postgresql};
  for (Backend backend : backends) {
    for (uint64_t size : sizes) {
      if (!run(backend, size)) return 1;
    }
  }
  return 0;
}
