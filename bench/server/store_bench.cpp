// Durable inserts per second through the store at several numbers of
// inserting threads, and the database's size per 100,000 results.
//
//   sarvolin-server-store-bench [--dir FOLDER] [--count N] [--threads 1,16,64]
//                      [--size-count N] [--target postgresql://...] [--on TARGET]
//                      [--warm N]
//   sarvolin-server-store-bench --purge TARGET
//
// Each run starts from an empty SQLite database in FOLDER (default: the
// current folder: put it on the disk the server will use, not on tmpfs,
// or the syncs cost nothing). With --target the runs go to that PostgreSQL
// database instead, which should be empty. With --on every run adds its
// results to that database as it stands (one that sarvolin-seed filled,
// say), so that the rate is measured beside the results already stored;
// each run also tells the bytes written per insert: this process's own
// (/proc/self/io) for SQLite, the server's log (pg_stat_wal) for
// PostgreSQL. A run starts with a writer that knows no model yet and reads
// each one's newest results as its first upload comes; --warm stores that
// many uploads untimed first, so that the rate is a running server's.
//
// --figures times, on an existing database (--on), what a refresh of the
// exact percentiles costs for the biggest groups (the version with the
// most results, and its biggest model), and how late a model's figures
// are behind its uploads while uploads arrive from all but one of the
// threads: one upload at a time from the last, each followed until its
// model's figures count it and are fresh.
//
// --purge times, on an existing database (e.g. one that sarvolin-seed
// filled, its rows then given address hashes), the opening (an older
// schema is migrated), one purge of every address hash older than 30 days
// while a thread keeps inserting one result at a time, the slowest of
// those inserts, and a second purge that finds nothing left.

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "digest.h"
#include "seed.h"
#include "store.h"
#include "store_core.h"
#include "store_figures.h"

namespace {

constexpr int64_t kReplayWindowMs = 10 * 60 * 1000;
constexpr int64_t kMaxCount = 100'000'000;
constexpr int64_t kMaxThreads = 1024;  // each a thread of this program
// The warm-up's uploads: numbered apart from every run's, so none replays another.
constexpr uint64_t kWarmFirst = uint64_t{1} << 43;

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The uploads: results of the seed tool's kind (its models, versions and
// spread, so that they land in the groups a seeded database has), from
// 5000 client addresses, received from now on, ten milliseconds apart, as
// uploads arriving now would be; the store gives each its id.
NewResult bench_result(const StoredResult& generated, uint64_t n) {
  static const int64_t first_ms = wall_clock_ms();
  NewResult r;
  r.submission = generated.submission;
  r.model_key = generated.model_key;
  r.received_ms = first_ms + static_cast<int64_t>(n) * 10;
  r.address_hash = hmac_sha256_hex("bench key", std::to_string(n % 5000));
  // Bodies of this run's own: a run soon after another is no replay of it.
  r.body_digest = sha256_hex("bench body " + std::to_string(first_ms) + " " + std::to_string(n));
  r.token_hash = sha256_hex("bench token " + std::to_string(n));
  return r;
}

std::vector<NewResult> bench_results(long count, uint64_t first) {
  std::vector<NewResult> results;
  results.reserve(static_cast<std::size_t>(count));
  uint64_t n = first;
  for (const StoredResult& g : generate_results(static_cast<uint64_t>(count), 77 + first))
    if (!g.held) results.push_back(bench_result(g, n++));
  return results;
}

struct RunResult {
  double seconds = 0;
  long stored = 0;
  long refused = 0;          // duplicates or failures: a figure of those would mislead
  std::string first_cause;   // of the first failure
};

RunResult insert_all(const OpenStore& s, int threads, long count, uint64_t first) {
  // The results are made before the clock starts: only the store is timed.
  const std::vector<NewResult> results = bench_results(count, first);
  count = static_cast<long>(results.size());
  std::atomic<long> next{0}, stored{0}, refused{0};
  std::mutex cause_mutex;
  std::string first_cause;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (long i = next++; i < count; i = next++) {
        const StoreStatus status =
            s.ops->insert(s.store, results[static_cast<std::size_t>(i)], kReplayWindowMs);
        if (status.code == StoreCode::ok) {
          ++stored;
          continue;
        }
        ++refused;
        std::lock_guard<std::mutex> lock(cause_mutex);
        if (first_cause.empty()) first_cause = status.cause.empty() ? "a duplicate" : status.cause;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), stored.load(), refused.load(), first_cause};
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

bool is_postgresql(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

// Bytes written so far on behalf of a run into `target`: this process's
// writes to disk for SQLite (the store writes in-process), the server's
// log for PostgreSQL (which writes in its own processes). -1 when unknown.
double bytes_written(const std::string& target) {
  if (!is_postgresql(target)) {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
      if (key == "write_bytes:") return value;
    return -1;
  }
  PGconn* conn = PQconnectdb(target.c_str());
  PGresult* r = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, "SELECT wal_bytes FROM pg_stat_wal")
                                                : nullptr;
  const double value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                           ? std::strtod(PQgetvalue(r, 0, 0), nullptr)
                           : -1;
  PQclear(r);
  PQfinish(conn);
  return value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The group of `kind` with the most counted results among `groups`.
GroupSummary biggest(const std::vector<GroupSummary>& groups) {
  GroupSummary best;
  for (const GroupSummary& g : groups)
    if (g.counted > best.counted) best = g;
  return best;
}

// One refresh of `key`'s figures on a pooled connection, timed.
double refresh_seconds(Store* st, const GroupKey& key) {
  std::string error;
  DbConnection* conn = take_connection(st, &error);
  if (conn == nullptr) return -1;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = refresh_groups(st, conn, {key}, false);
  const double seconds = seconds_since(start);
  give_back(st, conn);
  return ok ? seconds : -1;
}

int figures_run(const std::string& target, int threads, long count, double rate) {
  const OpenStore s = open_or_die(target);
  std::vector<VersionTotals> versions;
  if (s.ops->versions(s.store, &versions).code != StoreCode::ok || versions.empty()) return 1;
  const VersionTotals* top = &versions[0];
  for (const VersionTotals& v : versions)
    if (v.counted > top->counted) top = &v;
  std::vector<GroupSummary> models;
  s.ops->groups(s.store, top->version, GroupKind::model, "", &models);
  const GroupSummary model = biggest(models);
  const GroupKey whole{top->version, "", GroupKind::version, "", 0};
  for (const GroupKey& key : {whole, model.key}) {
    GroupSummary g;
    s.ops->group(s.store, key, &g);
    std::printf("%s: refresh of %s%s%s (%lld counted results): %.1f ms\n",
                store_backend_name(s.store), key.version.c_str(), key.model_key.empty() ? "" : " ",
                key.model_key.c_str(), static_cast<long long>(g.counted),
                1000 * refresh_seconds(s.store, key));
  }
  // Uploads from the other threads meanwhile, of every model.
  std::atomic<bool> loading{true};
  std::atomic<long> stored{0};
  const std::vector<NewResult> load = bench_results(count, uint64_t{1} << 41);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  // With a rate, the threads together send that many a second, each at its
  // share; without, as fast as their commits let them.
  const auto started = std::chrono::steady_clock::now();
  for (int t = 1; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; loading.load() && i < load.size(); i = next++) {
        if (rate > 0)
          std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::duration<double>(
                                                          static_cast<double>(i) / rate)));
        stored += s.ops->insert(s.store, load[i], kReplayWindowMs).code == StoreCode::ok;
      }
    });
  }
  // A probe's figures are current once a refresh has counted every change
  // of its group up to and including its own: the group's change count
  // read just after its commit.
  std::vector<double> lags;
  std::string error;
  DbConnection* conn = take_connection(s.store, &error);
  const std::vector<NewResult> probes = bench_results(400, uint64_t{1} << 42);
  for (const NewResult& base : probes) {
    if (conn == nullptr || lags.size() >= 50 || next.load() >= load.size()) break;
    NewResult probe = base;
    probe.submission.sarvolin_version = model.key.version;
    probe.model_key = model.key.model_key;
    if (s.ops->insert(s.store, probe, kReplayWindowMs).code != StoreCode::ok) continue;
    const auto stored_at = std::chrono::steady_clock::now();
    GroupRow row;
    bool found = false;
    if (!read_group_row(s.store, conn, model.key, &row, &found) || !found) break;
    const int64_t counted_up_to = row.changes;
    while (row.figures_at < counted_up_to && seconds_since(stored_at) < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!read_group_row(s.store, conn, model.key, &row, &found)) break;
    }
    lags.push_back(seconds_of(std::chrono::steady_clock::now() - stored_at));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (conn != nullptr) give_back(s.store, conn);
  loading = false;
  for (std::thread& t : pool) t.join();
  std::sort(lags.begin(), lags.end());
  if (!lags.empty())
    std::printf("%s: %zu uploads of %s while %d threads stored %ld others: fresh figures after"
                " %.0f ms (median), %.0f ms (slowest)\n",
                store_backend_name(s.store), lags.size(), model.key.model_key.c_str(), threads - 1,
                stored.load(), 1000 * lags[lags.size() / 2], 1000 * lags.back());
  const double seconds = seconds_since(started);
  std::printf("%s: the others' rate meanwhile: %.0f uploads/s\n", store_backend_name(s.store),
              static_cast<double>(stored.load()) / seconds);
  s.ops->close(s.store);
  return 0;
}

int purge_run(const std::string& target) {
  auto start = std::chrono::steady_clock::now();
  const OpenStore s = open_or_die(target);
  std::printf("%s: opened (and migrated) in %.2f s\n", store_backend_name(s.store), seconds_since(start));
  const int64_t now_ms = wall_clock_ms();
  const int64_t cutoff_ms = now_ms - 30LL * 86400000;
  std::atomic<bool> purging{true};
  long inserts = 0, failed = 0;
  double slowest = 0;
  std::thread inserter([&] {
    const std::vector<NewResult> uploads = bench_results(100000, uint64_t{1} << 40);
    for (std::size_t n = 0; purging.load() && n < uploads.size(); ++n) {
      NewResult r = uploads[n];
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
  std::string dir = ".", target, purge, on;
  bool figures = false;
  double rate = 0;
  int64_t count = 20000, size_count = 100000, warm = 0;
  std::vector<int64_t> thread_counts = {1, 16, 64};
  const BenchOption options[] = {
      text_option("--dir", &dir, "FOLDER",
                  "where the SQLite databases go: the server's disk, not tmpfs (default .)"),
      integer_option("--count", &count, 1, kMaxCount, "N",
                     "inserts in each run, at most 2000 with one thread (default 20000)"),
      integer_option("--warm", &warm, 0, kMaxCount, "N",
                     "inserts before each timed run, untimed (default 0: a cold writer)"),
      integers_option("--threads", &thread_counts, 1, kMaxThreads, "N,N,...",
                      "thread counts, one run each (default 1,16,64)"),
      integer_option("--size-count", &size_count, 0, kMaxCount, "N",
                     "results stored to measure SQLite's size, 0 for none (default 100000)"),
      text_option("--target", &target, "postgresql://...",
                  "an empty PostgreSQL database for the runs instead of SQLite files"),
      text_option("--on", &on, "TARGET",
                  "add every run's results to this existing database instead"),
      flag_option("--figures", &figures,
                  "time the figures' refresh and lag on the --on database instead"),
      decimal_option("--rate", &rate, 0, 1e6, "R",
                     "with --figures: the other threads' uploads a second (default 0: at once)"),
      text_option("--purge", &purge, "TARGET",
                  "time the opening and the address purge of this database instead"),
  };
  read_bench_options_or_exit(argc, argv, "sarvolin-server-store-bench",
                             "Durable inserts per second through the store alone.", options);
  if (!purge.empty()) return purge_run(purge);
  if (figures) {
    if (on.empty()) {
      std::fprintf(stderr, "sarvolin-server-store-bench: --figures needs --on TARGET\n");
      return 2;
    }
    return figures_run(on, static_cast<int>(thread_counts.back()), static_cast<long>(count), rate);
  }
  uint64_t first = 0;
  for (const int64_t threads : thread_counts) {
    const std::string path = dir + "/store-bench-" + std::to_string(getpid()) + ".db";
    const std::string runs_on = !on.empty() ? on : target.empty() ? path : target;
    const OpenStore s = open_or_die(runs_on);
    // A single thread waits out every sync alone: fewer inserts keep it short.
    const long n = static_cast<long>(threads == 1 ? std::min<int64_t>(count, 2000) : count);
    // Untimed first: every model the run's uploads name read into the
    // writer's memory once, as on a server that has been up a while.
    if (warm > 0) insert_all(s, static_cast<int>(threads), static_cast<long>(warm), kWarmFirst + first);
    const double written_before = bytes_written(runs_on);
    const RunResult r = insert_all(s, static_cast<int>(threads), n, first);
    const double written = bytes_written(runs_on) - written_before;
    if (r.refused > 0)
      std::printf("%s, %2d threads: %ld inserts refused, the first: %s\n",
                  store_backend_name(s.store), static_cast<int>(threads), r.refused,
                  r.first_cause.c_str());
    first += static_cast<uint64_t>(n);
    std::printf("%s, %2d threads: %6ld inserts in %.2f s = %.0f durable inserts/s, %.0f bytes"
                " written each\n",
                store_backend_name(s.store), static_cast<int>(threads), r.stored, r.seconds,
                static_cast<double>(r.stored) / r.seconds,
                written_before < 0 || r.stored == 0 ? -1.0 : written / static_cast<double>(r.stored));
    s.ops->close(s.store);
    if (on.empty() && target.empty()) {
      for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(path + tail);
    }
  }
  if (on.empty() && target.empty() && size_count > 0) {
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
