// The generator of plausible results, and the hand-made samples.
#include "seed.h"

#include <algorithm>
#include <cmath>

#include "cpu_model.h"
#include "result_id.h"

namespace {

// Makes results from a seed, one at a time, and a fixed set of samples with figures known
// beforehand. A stream carries its random state, its total and how many it has made; each call to
// next_result picks a model from a shared table, then draws the remaining fields around that
// model's figures. All draws advance the same state, so adding, removing or reordering one changes
// the results that follow for a given seed. The table's order matters as well, since the picker
// favours low indices.
constexpr int64_t kFirstReceivedMs = 1767225600000;  // 2026-01-01 UTC
// The LL comes first so that the whole product is computed in 64 bits: 31,536,000,000 does not fit
// in 32.
constexpr int64_t kYearMs = 365LL * 24 * 3600 * 1000;
constexpr uint64_t kHeldOneIn = 200;


// The shift leaves 53 bits, as many as a double holds exactly, and the factor is 2^-53, so the
// value lies in [0, 1) and never reaches 1.
double uniform(uint64_t* state) { return static_cast<double>(seed_random(state) >> 11) * 0x1.0p-53; }

// A normal deviate (Box-Muller), for the spread of scores around a model's.
double normal(uint64_t* state) {
  // Two separate statements fix the order of the two draws.
  double u = uniform(state);
  double v = uniform(state);
  // A u of 0 would make the logarithm infinite; 1e-300 stands in for it and limits the deviate to
  // about 37 either way.
  return std::sqrt(-2.0 * std::log(u > 0 ? u : 1e-300)) * std::cos(2 * M_PI * v);
}

// A run of CPU models whose numbers go up from first by step: 3600, step 100 and count 30 give
// 3600 to 6500.
struct Family {
  const char* prefix;  // the CPU text before the model number
  const char* suffix;  // and after it
  int first;
  int step;
  int count;
  int cores;
  int threads_per_core;
  double base_score;  // of the first model; later models a little faster
};

// 400 models in all. Because of pick_model's skew the first family's 30 get about 57% of the
// results, so moving a row changes which CPUs are common.
const Family kFamilies[] = {
    {"AMD Ryzen 5 ", " 6-Core Processor", 3600, 100, 30, 6, 2, 21000},
    {"AMD Ryzen 7 ", "X 8-Core Processor", 3700, 100, 30, 8, 2, 28000},
    {"AMD Ryzen 9 ", "X 16-Core Processor", 3950, 100, 30, 16, 2, 52000},
    {"Intel(R) Core(TM) i5-", "K CPU @ 3.50GHz", 8600, 100, 40, 6, 1, 15000},
    {"Intel(R) Core(TM) i7-", "K CPU @ 3.60GHz", 8700, 100, 40, 8, 2, 24000},
    {"Intel(R) Core(TM) i9-", "K CPU @ 3.70GHz", 9900, 100, 40, 10, 2, 33000},
    {"Intel(R) Xeon(R) Gold ", " CPU @ 2.10GHz", 6100, 10, 60, 24, 2, 60000},
    {"AMD EPYC ", " 32-Core Processor", 7300, 10, 60, 32, 2, 90000},
    {"Intel(R) Celeron(R) N", " @ 1.10GHz", 4000, 10, 30, 4, 1, 3500},
    {"ARMv8 Processor rev ", " (v8l)", 1, 1, 40, 4, 1, 5000},
};

const char* const kSystems[] = {"Ubuntu 24.04.1 LTS",
                                "Ubuntu 22.04.4 LTS",
                                "Debian GNU/Linux 12 (bookworm)",
                                "Fedora Linux 41 (Workstation Edition)",
                                "Arch Linux",
                                "openSUSE Tumbleweed"};
// As the benchmark writes them (default_host_info in src/host/host_info.cpp):
// "GCC " and the compiler's own version text, which for clang names clang.
const char* const kCompilers[] = {"GCC 14.2.0", "GCC 12.2.0", "GCC Debian Clang 16.0.6",
                                  "GCC Debian Clang 14.0.6"};
// Runs parallel to kVersionShare, newest first: the index chosen in next_result also sets how much
// the score is lowered.
const char* const kVersions[] = {"1.10.0", "1.9.0", "1.2.0"};
const double kVersionShare[] = {0.7, 0.2, 0.1};
const int64_t kMemoryGib[] = {8, 16, 32, 64, 128};

struct Model {
  std::string cpu;
  std::string key;
  int64_t cores;
  int64_t threads;
  double score;
};

std::vector<Model> all_models() {
  std::vector<Model> models;
  for (const Family& f : kFamilies) {
    for (int i = 0; i < f.count; ++i) {
      std::string cpu = f.prefix + std::to_string(f.first + i * f.step) + f.suffix;
      // Each later model gains 1% of the family's base: 21000 for the first, 27090 for the
      // thirtieth.
      double score = f.base_score * (1.0 + 0.01 * i);
      models.push_back({cpu, model_key(cpu), f.cores, f.cores * f.threads_per_core, score});
    }
  }
  return models;
}

// Popularity falls off with the model's index (about 1/(i+1)), so a few
// models hold most results, as on a real leaderboard.
std::size_t pick_model(uint64_t* state, std::size_t models) {
  double u = uniform(state);
  // Maps u to [0, models) on a logarithmic scale: with 400 models, u = 0.5 gives sqrt(401) - 1,
  // about 19.02, so model 19.
  double index = std::exp(u * std::log(static_cast<double>(models) + 1.0)) - 1.0;
  auto i = static_cast<std::size_t>(index);
  // Guards against rounding up to models itself at the top of the range. The count must not be 0,
  // or models - 1 would wrap around.
  return i < models ? i : models - 1;
}

template <typename T, std::size_t N>
const T& pick(uint64_t* state, const T (&items)[N]) {
  return items[seed_random(state) % N];
}

// The model key comes from the server's own rule, as for an upload.
StoredResult sample_result(uint64_t id, std::string cpu, std::string version, double score,
                           int64_t threads, std::string os, std::string compiler = "GCC 12.2.0",
                           int64_t memory_mb = 16384) {
  StoredResult r;
  r.id = id;
  r.submission.cpu = std::move(cpu);
  // Two threads a core, but at least one core: 8 threads give 4, 1 thread gives 1.
  r.submission.cpu_cores = threads / 2 > 0 ? threads / 2 : 1;
  r.submission.cpu_threads = threads;
  r.submission.memory_mb = memory_mb;
  r.submission.operating_system = std::move(os);
  r.submission.compiler = std::move(compiler);
  r.submission.sarvolin_version = std::move(version);
  r.submission.score = score;
  r.submission.duration_ms = 95000;
  r.model_key = model_key(r.submission.cpu);
  // One second apart by id, so arrival order matches id order.
  r.received_ms = 1797000000000 + static_cast<int64_t>(id) * 1000;
  return r;
}

}  // namespace

// The header's extern declarations give these const pointers external linkage; without them they
// would be private to this file.
const char* const kHostileCpu = "<script>alert(1)</script>";
const char* const kHostileOs = "\"><img src=x onerror=alert(1)>";
const char* const kFormulaCpu = "=HYPERLINK(\"http://x\",\"y\")";

// ids: 1-11 alpha x1 (scores 100..1100; 1-6 on "Linux A", 7-11 "Linux B";
// 16 GiB for odd ids, 32 GiB for even), 12 beta y2 (5000), 13 hostile
// (50), 14 formula (10), 15 alpha x1 held (99999), 16 alpha x1 on 1.9.0.
std::vector<StoredResult> sample_results(const std::string& newest, const std::string& older) {
  std::vector<StoredResult> rows;
  // On the newest version the eleven scores give a median of 600, a p10 of 200 and a p90 of 1000.
  for (uint64_t i = 1; i <= 11; ++i) {
    rows.push_back(sample_result(i, "Alpha(R) X1 CPU @ 3.00GHz", newest,
                                 100.0 * static_cast<double>(i), 8, i <= 6 ? "Linux A" : "Linux B",
                                 "GCC 12.2.0", i % 2 == 1 ? 16384 : 32768));
  }
  rows.push_back(sample_result(12, "Beta Y2 \xFF\xFE", newest, 5000, 16, "Linux A",
                                 "GCC Debian Clang 16.0.6"));
  rows.push_back(sample_result(13, kHostileCpu, newest, 50, 4, kHostileOs, kHostileOs));
  rows.push_back(sample_result(14, kFormulaCpu, newest, 10, 2, "Linux A"));
  // Must be marked held: counted, its 99999 would become the model's best score.
  StoredResult held = sample_result(15, "Alpha(R) X1 CPU @ 3.00GHz", newest, 99999, 8, "Linux A");
  held.held = true;
  held.held_reason = "Its score is far above the other results of this model.";
  rows.push_back(held);
  // The known figures need older to differ from newest: on the same version this score of 1 would
  // pull the median from 600 to 550.
  rows.push_back(sample_result(16, "Alpha(R) X1 CPU @ 3.00GHz", older, 1, 8, "Linux A"));
  return rows;
}

uint64_t seed_random(uint64_t* state) {
  // The increment is odd, so the state passes through all 2^64 values before repeating, and any
  // seed will do, 0 included.
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The braces fill the fields in declared order; state and count have the same type, so swapping
// them would still compile.
ResultStream result_stream(uint64_t count, uint64_t seed) { return {seed, count, 0}; }

// The i-th of n results arrives at its share of the year, the next one no
// earlier: arrival order, and so id order.
bool next_result(ResultStream* stream, StoredResult* out) {
  // Built on the first call and then shared by all streams, so the keys are worked out once per
  // model.
  static const std::vector<Model> models = all_models();
  // Also keeps a count of 0 from reaching the division below; out is left untouched.
  if (stream->made >= stream->count) return false;
  uint64_t* state = &stream->state;
  const Model& m = models[pick_model(state, models.size())];
  StoredResult& r = *out;
  // Callers reuse the same object, so without this reset a held mark and its reason would carry
  // over to the next result.
  r = StoredResult();
  // With a count of 4 the results arrive 0, 91.25, 182.5 and 273.75 days into the year.
  r.received_ms = kFirstReceivedMs +
                  static_cast<int64_t>(static_cast<double>(stream->made) /
                                       static_cast<double>(stream->count) *
                                       static_cast<double>(kYearMs));
  r.id = time_ordered_id(r.received_ms, seed_random(state));
  r.submission.cpu = m.cpu;
  r.model_key = m.key;
  r.submission.cpu_cores = m.cores;
  r.submission.cpu_threads = m.threads;
  // Up to 599 MB below the nominal size: 8 GiB gives 7593 to 8192.
  r.submission.memory_mb =
      pick(state, kMemoryGib) * 1024 - static_cast<int64_t>(seed_random(state) % 600);
  r.submission.operating_system = pick(state, kSystems);
  r.submission.compiler = pick(state, kCompilers);
  double u = uniform(state);
  // Below 0.7 is the newest, below 0.9 the second, and the rest the oldest, so the last share is
  // not read.
  std::size_t version = u < kVersionShare[0]                      ? 0
                        : u < kVersionShare[0] + kVersionShare[1] ? 1
                                                                  : 2;
  r.submission.sarvolin_version = kVersions[version];
  // A spread of 4% around the model's score, less 10% for each version back: a 21000 model centres
  // on 16800 on the oldest.
  double score =
      m.score * (1.0 + 0.04 * normal(state)) * (1.0 - 0.1 * static_cast<double>(version));
  // The floor of 1 keeps an extreme deviate from giving a zero or negative score; the rest rounds
  // to two decimals.
  r.submission.score = std::round(std::max(score, 1.0) * 100.0) / 100.0;
  r.submission.duration_ms = 60000 + static_cast<int64_t>(seed_random(state) % 60000);
  // Drawn for every result, held or not, so each uses up the same number of draws. Tripling makes
  // the score fit the reason given.
  if (seed_random(state) % kHeldOneIn == 0) {
    r.held = true;
    r.held_reason = "Its score is far from those of other results of this model.";
    r.submission.score *= 3;
  }
  ++stream->made;
  return true;
}

std::vector<StoredResult> generate_results(uint64_t count, uint64_t seed) {
  ResultStream stream = result_stream(count, seed);
  std::vector<StoredResult> results;
  // Takes room for the whole count at once, so this suits small counts only.
  results.reserve(count);
  StoredResult r;
  while (next_result(&stream, &r)) results.push_back(std::move(r));
  return results;
}
