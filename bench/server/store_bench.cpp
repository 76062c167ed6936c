// Durable inserts per second through the store at several numbers of
// inserting threads, and the database's size per 100,000 results.
//
//   sarvolin-server-store-bench [--dir FOLDER] [--count N] [--threads 1,16,64]
//                      [--size-count N] [--target postgresql://...]
//   sarvolin-server-store-bench --purge TARGET
//
// Each run starts from an empty SQLite database in FOLDER (default: the
// current folder: put it on the disk the server will use, not on tmpfs,
// or the syncs cost nothing). With --target the runs go to that PostgreSQL
// database instead, which should be empty.
//
// --purge times, on an existing database (e.g. one that sarvolin-seed
// filled, its rows then given address hashes), the opening (an older
// schema is migrated), one purge of every address hash older than 30 days
// while a thread keeps inserting one result at a time, the slowest of
// those inserts, and a second purge that finds nothing left.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "digest.h"
#include "store.h"
#include "test_result.h"

namespace {

constexpr int64_t kReplayWindowMs = 10 * 60 * 1000;
constexpr int64_t kMaxCount = 100'000'000;
constexpr int64_t kMaxThreads = 1024;  // each a thread of this program

// Realistic texts, and a base score per model that results scatter around.
struct Model {
  const char* cpu;
  double score;
};
constexpr Model kModels[] = {
    {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 42000},
    {"Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz", 160000},
    {"12th Gen Intel(R) Core(TM) i7-12700K", 98000},
    {"13th Gen Intel(R) Core(TM) i9-13900K", 150000},
    {"AMD Ryzen 9 5950X 16-Core Processor", 140000},
    {"AMD Ryzen 7 PRO 4750U with Radeon Graphics", 52000},
    {"AMD EPYC 7763 64-Core Processor", 420000},
    {"AMD EPYC 9654 96-Core Processor", 700000},
    {"Neoverse-N1", 90000},
    {"Intel(R) Celeron(R) CPU N3450 @ 1.10GHz", 6000},
};
constexpr int kModelCount = sizeof kModels / sizeof kModels[0];

// Results scattered over the models, from 5000 client addresses.
NewResult bench_result(uint64_t n) {
  const Model& m = kModels[n % kModelCount];
  // +-10% around the model's score, deterministic.
  const double score =
      m.score * (0.9 + 0.2 * static_cast<double>((n * 2654435761u) % 1000) / 1000.0);
  NewResult r = test_result(n * 0x9e3779b97f4a7c15ull + 1,
                            kTestStartMs + static_cast<int64_t>(n) * 10, score, m.cpu);
  r.address_hash = hmac_sha256_hex("bench key", std::to_string(n % 5000));
  return r;
}

struct RunResult {
  double seconds = 0;
  long stored = 0;
};

RunResult insert_all(const OpenStore& s, int threads, long count, uint64_t first) {
  // The results are made before the clock starts: only the store is timed.
  std::vector<NewResult> results;
  results.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) results.push_back(bench_result(first + static_cast<uint64_t>(i)));
  std::atomic<long> next{0}, stored{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (long i = next++; i < count; i = next++)
        if (s.ops->insert(s.store, results[static_cast<std::size_t>(i)], kReplayWindowMs).code ==
            StoreCode::ok)
          ++stored;
    });
  }
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), stored.load()};
}

OpenStore open_or_die(const std::string& target) {
  std::string error;
  OpenStore s = open_store(target, &error);
  if (s.store == nullptr) {
    std::fprintf(stderr, "sarvolin-server-store-bench: %s\n", error.c_str());
    std::exit(1);
  }
  return s;
}

uintmax_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int purge_run(const std::string& target) {
  auto start = std::chrono::steady_clock::now();
  const OpenStore s = open_or_die(target);
  std::printf("%s: opened (and migrated) in %.2f s\n", store_backend_name(s.store), seconds_since(start));
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t cutoff_ms = now_ms - 30LL * 86400000;
  std::atomic<bool> purging{true};
  long inserts = 0, failed = 0;
  double slowest = 0;
  std::thread inserter([&] {
    for (uint64_t n = uint64_t{1} << 40; purging.load(); ++n) {
      NewResult r = bench_result(n);
      r.received_ms = now_ms;
      const auto sent = std::chrono::steady_clock::now();
      failed += s.ops->insert(s.store, r, kReplayWindowMs).code != StoreCode::ok;
      slowest = std::max(slowest, seconds_since(sent));
      ++inserts;
    }
  });
  start = std::chrono::steady_clock::now();
  const bool first = s.ops->purge_addresses(s.store, cutoff_ms, nullptr).code == StoreCode::ok;
  const double first_seconds = seconds_since(start);
  purging = false;
  inserter.join();
  start = std::chrono::steady_clock::now();
  const bool second = s.ops->purge_addresses(s.store, cutoff_ms, nullptr).code == StoreCode::ok;
  const double second_seconds = seconds_since(start);
  std::printf("%s: purge %s in %.2f s; meanwhile %ld inserts, %ld failed, slowest %.3f s\n",
              store_backend_name(s.store), first ? "done" : "FAILED", first_seconds, inserts, failed, slowest);
  std::printf("%s: purge again %s in %.4f s\n", store_backend_name(s.store), second ? "done" : "FAILED",
              second_seconds);
  s.ops->close(s.store);
  return first && second ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".", target, purge;
  int64_t count = 20000, size_count = 100000;
  std::vector<int64_t> thread_counts = {1, 16, 64};
  const BenchOption options[] = {
      text_option("--dir", &dir, "FOLDER",
                  "where the SQLite databases go: the server's disk, not tmpfs (default .)"),
      integer_option("--count", &count, 1, kMaxCount, "N",
                     "inserts in each run, at most 2000 with one thread (default 20000)"),
      integers_option("--threads", &thread_counts, 1, kMaxThreads, "N,N,...",
                      "thread counts, one run each (default 1,16,64)"),
      integer_option("--size-count", &size_count, 0, kMaxCount, "N",
                     "results stored to measure SQLite's size, 0 for none (default 100000)"),
      text_option("--target", &target, "postgresql://...",
                  "an empty PostgreSQL database for the runs instead of SQLite files"),
      text_option("--purge", &purge, "TARGET",
                  "time the opening and the address purge of this database instead"),
  };
  read_bench_options_or_exit(argc, argv, "sarvolin-server-store-bench",
                             "Durable inserts per second through the store alone.", options);
  if (!purge.empty()) return purge_run(purge);
  uint64_t first = 0;
  for (const int64_t threads : thread_counts) {
    const std::string path = dir + "/store-bench-" + std::to_string(getpid()) + ".db";
    const OpenStore s = open_or_die(target.empty() ? path : target);
    // A single thread waits out every sync alone: fewer inserts keep it short.
    const long n = static_cast<long>(threads == 1 ? std::min<int64_t>(count, 2000) : count);
    const RunResult r = insert_all(s, static_cast<int>(threads), n, first);
    first += static_cast<uint64_t>(n);
    std::printf("%s, %2d threads: %6ld inserts in %.2f s = %.0f durable inserts/s\n",
                store_backend_name(s.store), static_cast<int>(threads), r.stored, r.seconds,
                static_cast<double>(r.stored) / r.seconds);
    s.ops->close(s.store);
    if (target.empty()) {
      for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(path + tail);
    }
  }
  if (target.empty() && size_count > 0) {
    const std::string path = dir + "/store-bench-size-" + std::to_string(getpid()) + ".db";
    const OpenStore s = open_or_die(path);
    const RunResult r = insert_all(s, 64, static_cast<long>(size_count), 1u << 30);
    s.ops->close(s.store);  // the last close checkpoints the WAL into the file
    const uintmax_t bytes = file_size_or_zero(path) + file_size_or_zero(path + "-wal");
    std::printf("sqlite: %ld results take %.1f MB (%.0f bytes each)\n", r.stored,
                static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / static_cast<double>(r.stored));
    for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(path + tail);
  }
  return 0;
}
