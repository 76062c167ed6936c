// The figures the store keeps beside the results, on SQLite and
// PostgreSQL, against a brute-force computation over the rows it holds
// after a mix of batched inserts, replays, held results, releases and
// removals, after a seeding and after the migration that builds them:
// catches a count, best, bucket, cell, name or facet that drifts from the
// rows, a percentile or rank that differs from stats.h's definition
// (ties, even and odd counts, one result, an empty group), and a bound of
// merged cells that does not hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpu_model.h"
#include "digest.h"
#include "score_figures.h"
#include "seed.h"
#include "stats.h"
#include "store.h"
#include "store_core.h"
#include "store_figures.h"
#include "store_operator.h"
#include "test_db.h"
#include "test_result.h"

namespace {

constexpr int64_t kWindowMs = 10 * 60 * 1000;

// The scores on each side of bucket bounds, subnormals, the largest
// finite score and the ones the store calls bucket 0.
TEST(ScoreBuckets, EachScoreLiesWithinItsBucketsBounds) {
  const double cases[] = {0.01, 0.5, 1.0,   1.0009765625, 2.0 - 1e-12, 3.0, 1000, 1e9, 12.34,
                          std::numeric_limits<double>::min(), std::numeric_limits<double>::max()};
  for (double score : cases) {
    SCOPED_TRACE(score);
    const int32_t b = score_bucket(score);
    ASSERT_GT(b, 0);
    EXPECT_LE(bucket_floor(b), score);
    EXPECT_LT(score, bucket_floor(b + 1));
    // The bounds are scores of the bucket: the first, and the first past it.
    EXPECT_EQ(score_bucket(bucket_floor(b)), b);
    EXPECT_EQ(score_bucket(std::nextafter(bucket_floor(b + 1), 0.0)), b);
    const int32_t c = coarse_bucket(b);
    EXPECT_LE(coarse_floor(c), score);
    EXPECT_LT(score, coarse_floor(c + 1));
  }
  // The smallest subnormals lie below bucket 1 too.
  for (double score : {0.0, -0.0, -5.0, std::nan(""), std::numeric_limits<double>::denorm_min()})
    EXPECT_EQ(score_bucket(score), 0);
  EXPECT_LT(-1e300, bucket_floor(1));
  EXPECT_EQ(bucket_floor(0), -std::numeric_limits<double>::infinity());
  // 1024 buckets to a binade: from 1000 to 2000, 1024 of them.
  EXPECT_EQ(score_bucket(2000) - score_bucket(1000), 1024);
}

// The bound merged cells give holds the exact percentile for every p of a
// list with ties, one value, and values far apart.
TEST(ScoreBuckets, CoarseCountsBoundEveryPercentile) {
  const std::vector<std::vector<double>> lists = {
      {7}, {1, 1, 1, 1}, {100, 101, 102, 5000, 5001}, {0.5, 2, 2, 2, 3e6, 3e6}};
  for (const std::vector<double>& values : lists) {
    std::map<int32_t, int64_t> coarse;
    for (double v : values) ++coarse[coarse_bucket(score_bucket(v))];
    std::vector<CoarseCount> ascending;
    for (const auto& [c, n] : coarse) ascending.push_back({c, n});
    for (double p : {0.0, 10.0, 33.3, 50.0, 90.0, 100.0}) {
      const double exact = percentile(values, p);
      const PercentileBound bound =
          bounded_percentile(ascending, static_cast<int64_t>(values.size()), p);
      EXPECT_LE(bound.low, exact) << p;
      EXPECT_LT(exact, bound.high) << p;
    }
  }
}

// What the rows say, by brute force.
struct GroupTruth {
  std::vector<double> counted;  // ascending once sorted
  int64_t held = 0;
  double best = 0;
  int64_t best_id = 0;
};

struct Truth {
  std::map<GroupKey, GroupTruth> groups;
  std::map<std::string, std::pair<int64_t, int64_t>> versions;
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::pair<int64_t, int64_t>>>
      names;
  std::map<std::string, std::map<std::pair<int, std::string>, int64_t>> facets;
  std::vector<std::pair<FigureRow, bool>> rows;  // with held
};

Truth truth_of(const OpenStore& s) {
  Truth t;
  ListQuery all;
  all.include_held = true;
  all.limit = 500;
  for (;;) {
    std::vector<StoredResult> page;
    EXPECT_EQ(s.ops->list(s.store, all, &page, nullptr).code, StoreCode::ok);
    for (const StoredResult& r : page) t.rows.push_back({figure_row(r), r.held});
    if (page.size() < static_cast<std::size_t>(all.limit)) break;
    all.before_ms = page.back().received_ms;
    all.before_id = page.back().id;
  }
  for (const auto& [row, held] : t.rows) {
    for (const GroupKey& key : groups_of(row)) {
      GroupTruth& g = t.groups[key];
      if (held) {
        ++g.held;
        continue;
      }
      g.counted.push_back(row.score);
      if (g.best_id == 0 || row.score > g.best || (row.score == g.best && row.id > g.best_id)) {
        g.best = row.score;
        g.best_id = row.id;
      }
    }
    auto& v = t.versions[row.version];
    (held ? v.second : v.first) += 1;
    auto& n = t.names[{row.version, row.model_key}][without_clock(row.cpu)];
    (held ? n.second : n.first) += 1;
    if (held) continue;
    auto& f = t.facets[row.version];
    ++f[{static_cast<int>(GroupKind::model_os), row.operating_system}];
    ++f[{static_cast<int>(GroupKind::model_compiler), row.compiler}];
    ++f[{static_cast<int>(GroupKind::model_threads), std::to_string(row.cpu_threads)}];
  }
  for (auto& [key, g] : t.groups) std::sort(g.counted.begin(), g.counted.end());
  return t;
}

const double kPercentiles[] = {0, 10, 25, 37.5, 50, 75, 90, 100};

// The group's summary; with `deep`, its order statistics, ranks and
// histograms too.
void expect_group(const OpenStore& s, const GroupKey& key, const GroupTruth& g, bool deep) {
  const int64_t n = static_cast<int64_t>(g.counted.size());
  GroupSummary summary;
  ASSERT_EQ(s.ops->group(s.store, key, &summary).code, StoreCode::ok);
  EXPECT_EQ(summary.counted, n);
  EXPECT_EQ(summary.held, g.held);
  EXPECT_EQ(summary.best, g.best);
  EXPECT_EQ(static_cast<int64_t>(summary.best_id), g.best_id);
  EXPECT_TRUE(summary.fresh);
  EXPECT_EQ(summary.median, n > 0 ? percentile(g.counted, 50) : 0);
  EXPECT_EQ(summary.p10, n > 0 ? percentile(g.counted, 10) : 0);
  EXPECT_EQ(summary.p90, n > 0 ? percentile(g.counted, 90) : 0);
  if (!deep) return;
  const std::vector<double> ps(std::begin(kPercentiles), std::end(kPercentiles));
  std::vector<double> got;
  ASSERT_EQ(s.ops->percentiles(s.store, key, ps, &got).code, StoreCode::ok);
  for (std::size_t i = 0; i < ps.size(); ++i)
    EXPECT_EQ(got[i], n > 0 ? percentile(g.counted, ps[i]) : 0) << ps[i];
  std::vector<int64_t> ranks;
  for (int64_t k = 0; k < n; k += 1 + n / 8) ranks.push_back(k);
  if (n > 0) ranks.push_back(n - 1);
  ASSERT_EQ(s.ops->scores_at(s.store, key, ranks, &got).code, StoreCode::ok);
  for (std::size_t i = 0; i < ranks.size(); ++i)
    EXPECT_EQ(got[i], g.counted[static_cast<std::size_t>(ranks[i])]) << ranks[i];
  // Scores of the group (the lowest, a tie if there is one), one between
  // two, and ones beyond each end.
  std::vector<double> probes;
  for (int64_t k = 0; k < n; k += 1 + n / 4) probes.push_back(g.counted[static_cast<std::size_t>(k)]);
  const auto tie = std::adjacent_find(g.counted.begin(), g.counted.end());
  if (tie != g.counted.end()) probes.push_back(*tie);
  if (n > 0) {
    probes.push_back(g.counted.front() - 1);
    probes.push_back(g.counted.back() * 2);
    probes.push_back(g.counted[static_cast<std::size_t>(n / 2)] + 0.005);
  }
  for (double score : probes) {
    ScoreRank rank;
    ASSERT_EQ(s.ops->rank(s.store, key, score, &rank).code, StoreCode::ok);
    const auto first = std::lower_bound(g.counted.begin(), g.counted.end(), score);
    const auto last = std::upper_bound(g.counted.begin(), g.counted.end(), score);
    EXPECT_EQ(rank.below, first - g.counted.begin()) << score;
    EXPECT_EQ(rank.equal, last - first) << score;
    EXPECT_EQ(rank.count, n);
    if (n > 0) {
      EXPECT_EQ(rank_percent(rank.below, rank.equal, rank.count), percentile_rank(g.counted, score));
    }
  }
  for (int shift : {0, kCoarseShift}) {
    std::map<int32_t, int64_t> buckets;
    for (double v : g.counted) ++buckets[score_bucket(v) >> shift];
    std::vector<BucketCount> histogram;
    ASSERT_EQ(s.ops->histogram(s.store, key, shift, &histogram).code, StoreCode::ok);
    ASSERT_EQ(histogram.size(), buckets.size());
    std::size_t i = 0;
    for (const auto& [b, count] : buckets) {
      EXPECT_EQ(histogram[i].low, bucket_floor(b << shift));
      EXPECT_EQ(histogram[i].high, bucket_floor((b + 1) << shift));
      EXPECT_EQ(histogram[i].n, count);
      ++i;
    }
  }
}

// Cells merged under several filters: exact counts per model, and every
// percentile within the stated bound.
void expect_cells(const OpenStore& s, const Truth& t, const CellFilter& filter) {
  std::map<std::string, std::pair<std::vector<double>, int64_t>> want;
  for (const auto& [row, held] : t.rows) {
    if (row.version != filter.version || (filter.model_key && row.model_key != *filter.model_key) ||
        (filter.operating_system && row.operating_system != *filter.operating_system) ||
        (filter.compiler && row.compiler != *filter.compiler) ||
        (filter.cpu_threads && row.cpu_threads != *filter.cpu_threads))
      continue;
    auto& w = want[row.model_key];
    if (held)
      ++w.second;
    else
      w.first.push_back(row.score);
  }
  std::vector<MergedCells> got;
  ASSERT_EQ(s.ops->cells(s.store, filter, &got).code, StoreCode::ok);
  std::size_t models = 0;
  for (const MergedCells& m : got) {
    SCOPED_TRACE(m.model_key);
    if (m.counted == 0 && m.held == 0) continue;  // rows all removed
    ++models;
    ASSERT_EQ(want.count(m.model_key), 1u);
    auto& w = want[m.model_key];
    std::sort(w.first.begin(), w.first.end());
    EXPECT_EQ(m.counted, static_cast<int64_t>(w.first.size()));
    EXPECT_EQ(m.held, w.second);
    if (w.first.empty()) continue;
    for (double p : kPercentiles) {
      const double exact = percentile(w.first, p);
      const PercentileBound bound = bounded_percentile(m.coarse, m.counted, p);
      EXPECT_LE(bound.low, exact) << p;
      EXPECT_LT(exact, bound.high) << p;
    }
  }
  EXPECT_EQ(models, want.size());
}

// Every figure the store keeps against the rows it holds; the order
// statistics of every version and model and of one split group in
// `deep_every` (all of them when 1).
void expect_figures_match_rows(const OpenStore& s, std::size_t deep_every) {
  ASSERT_EQ(s.ops->refresh_figures(s.store).code, StoreCode::ok);
  const Truth t = truth_of(s);
  ASSERT_FALSE(t.rows.empty());
  std::size_t split = 0;
  for (const auto& [key, g] : t.groups) {
    SCOPED_TRACE(key.version + " / " + key.model_key + " / " +
                 std::to_string(static_cast<int>(key.kind)) + " / " + key.split_text + " / " +
                 std::to_string(key.split_number));
    const bool whole = key.kind == GroupKind::version || key.kind == GroupKind::model;
    expect_group(s, key, g, whole || split++ % deep_every == 0);
  }
  // The store's groups per version and model are the rows' (emptied ones
  // aside), and nothing else.
  std::vector<VersionTotals> versions;
  ASSERT_EQ(s.ops->versions(s.store, &versions).code, StoreCode::ok);
  std::size_t live = 0;
  for (const VersionTotals& v : versions) {
    if (v.counted == 0 && v.held == 0) continue;
    ++live;
    ASSERT_EQ(t.versions.count(v.version), 1u) << v.version;
    EXPECT_EQ(std::make_pair(v.counted, v.held), t.versions.at(v.version)) << v.version;
    for (GroupKind kind : {GroupKind::model, GroupKind::model_os, GroupKind::model_memory}) {
      std::vector<GroupSummary> groups;
      ASSERT_EQ(s.ops->groups(s.store, v.version, kind, "alpha x1", &groups).code, StoreCode::ok);
      for (const GroupSummary& g : groups) {
        const bool empty = g.counted == 0 && g.held == 0;
        EXPECT_EQ(t.groups.count(g.key), empty ? 0u : 1u) << g.key.model_key;
      }
    }
    std::vector<Facet> facets;
    ASSERT_EQ(s.ops->facets(s.store, v.version, &facets).code, StoreCode::ok);
    std::map<std::pair<int, std::string>, int64_t> got;
    for (const Facet& f : facets) {
      const bool by_number = f.kind == GroupKind::model_threads;
      got[{static_cast<int>(f.kind), by_number ? std::to_string(f.split_number) : f.split_text}] =
          f.counted;
    }
    EXPECT_EQ(got, t.facets.count(v.version) ? t.facets.at(v.version) : decltype(got){});
  }
  EXPECT_EQ(live, t.versions.size());
  for (const auto& [model, names] : t.names) {
    std::vector<CpuName> got;
    ASSERT_EQ(s.ops->names(s.store, model.first, model.second, &got).code, StoreCode::ok);
    std::map<std::string, std::pair<int64_t, int64_t>> seen;
    for (const CpuName& n : got)
      if (n.counted != 0 || n.held != 0) seen[n.name] = {n.counted, n.held};
    EXPECT_EQ(seen, names) << model.second;
  }
  // Filters of two and three kinds, one with a model, one that takes nothing.
  for (const auto& [version, totals] : t.versions) {
    const FigureRow& any = t.rows.front().first;
    expect_cells(s, t, {version, {}, any.operating_system, {}, any.cpu_threads});
    expect_cells(s, t, {version, {}, {}, any.compiler, any.cpu_threads});
    expect_cells(s, t, {version, any.model_key, any.operating_system, any.compiler, {}});
    expect_cells(s, t, {version, {}, std::string("no such system"), {}, {}});
  }
  // A group that never held a result is not there at all.
  GroupSummary none;
  EXPECT_EQ(s.ops->group(s.store, {"9.9.9", "", GroupKind::version, "", 0}, &none).code,
            StoreCode::not_found);
}

class FiguresTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why_not;
    target_ = fresh_database(GetParam(), &why_not);
    if (target_.empty()) GTEST_SKIP() << why_not;
    open();
  }
  void TearDown() override { close(); }
  void open() {
    std::string error;
    store_ = open_store(target_, &error);
    ASSERT_NE(store_.store, nullptr) << error;
  }
  void close() {
    if (store_.store != nullptr) store_.ops->close(store_.store);
    store_ = {};
  }
  StoreStatus insert(const NewResult& r) { return store_.ops->insert(store_.store, r, kWindowMs); }

  // Sends every row without waiting, so that they share batches; each
  // one's outcome in `out`.
  void insert_at_once(const std::vector<NewResult>& rows, std::vector<StoreStatus>* out) {
    struct Heard {
      std::mutex mutex;
      std::condition_variable all_in;
      std::size_t count = 0;
    } heard;
    struct Sent {
      Heard* heard;
      StoreStatus* status;
    };
    out->assign(rows.size(), {});
    std::vector<Sent> sent;
    for (std::size_t i = 0; i < rows.size(); ++i) sent.push_back({&heard, &(*out)[i]});
    const InsertDone done = [](void* context, const StoreStatus& status) {
      Sent* s = static_cast<Sent*>(context);
      std::lock_guard<std::mutex> lock(s->heard->mutex);
      *s->status = status;
      ++s->heard->count;
      s->heard->all_in.notify_all();
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
      store_.ops->insert_later(store_.store, &rows[i], kWindowMs, done, &sent[i]);
    std::unique_lock<std::mutex> lock(heard.mutex);
    ASSERT_TRUE(heard.all_in.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return heard.count == rows.size(); }));
  }

  std::string target_;
  OpenStore store_;
};

// A result of the mix: four CPU texts of three models (two texts differ
// only by their clock), two versions, systems (one not UTF-8), compilers,
// thread counts, memory on both sides of a GiB's rounding, and scores on a
// coarse grid so that many tie. One in twenty has more cores than threads
// (held). Id 0 lets the store choose one.
NewResult mixed_result(std::mt19937_64* random, uint64_t n, int64_t received_ms, bool own_id) {
  static const char* const kCpus[] = {"Alpha(R) X1 CPU @ 3.00GHz", "Alpha(R) X1 CPU @ 3.20GHz",
                                      "Beta Y2", "Gamma Z3"};
  static const double kBase[] = {1000, 1000, 3000, 50};
  static const char* const kSystems[] = {"Linux A", "Linux B", "Odd \xff\xfe system"};
  static const char* const kCompilers[] = {"GCC 12.2.0", "Clang 16"};
  static const int64_t kMemory[] = {1535, 1536, 8191, 16384};
  const auto pick = [&](std::size_t n_items) { return static_cast<std::size_t>((*random)() % n_items); };
  const std::size_t cpu = pick(4);
  const double score = kBase[cpu] * (1.0 + 0.02 * static_cast<double>(static_cast<int>(pick(11)) - 5));
  NewResult r = test_result(own_id ? 0 : n, received_ms, std::round(score * 100) / 100, kCpus[cpu]);
  r.submission.sarvolin_version = pick(3) == 0 ? "1.1.0" : "1.0.0";
  r.submission.operating_system = kSystems[pick(3)];
  r.submission.compiler = kCompilers[pick(2)];
  r.submission.cpu_threads = pick(2) == 0 ? 8 : 16;
  r.submission.cpu_cores = pick(20) == 0 ? 64 : r.submission.cpu_threads / 2;
  r.submission.memory_mb = kMemory[pick(4)];
  r.body_digest = sha256_hex("mixed body " + std::to_string(n));
  r.token_hash = sha256_hex("mixed token " + std::to_string(n));
  return r;
}

struct Stored {
  uint64_t id;
  std::string token_hash;
};

TEST_P(FiguresTest, AMixOfWritesKeepsEveryFigureEqualToTheRows) {
  const int64_t start = kTestStartMs;
  // A model whose one far-off result is held, then released as its peers
  // spread: a release changes the figures as an insert does, the held row
  // read back from the database by a writer that did not store it.
  uint64_t id = 1;
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(insert(test_result(id++, start + i, 1000, "Delta")).code, StoreCode::ok);
  const uint64_t far = id++;
  ASSERT_EQ(insert(test_result(far, start + 20, 2000, "Delta")).code, StoreCode::ok);
  close();
  open();
  for (int i = 0; i < 12; ++i)
    for (double score : {701.0, 1299.0})
      ASSERT_EQ(insert(test_result(id++, start + 30 + i, score, "Delta")).code, StoreCode::ok);
  StoredResult released;
  ASSERT_EQ(store_.ops->get(store_.store, far, &released).code, StoreCode::ok);
  ASSERT_FALSE(released.held);
  // The mix, in batches.
  std::mt19937_64 random(GetParam() == Backend::sqlite ? 11 : 12);
  std::vector<NewResult> mix;
  for (uint64_t n = 0; n < 240; ++n)
    mix.push_back(mixed_result(&random, 1000 + n, start + 1000 + static_cast<int64_t>(n), n % 3 == 0));
  // Replays of earlier bodies within the window, in the same batches.
  for (int k = 0; k < 8; ++k) {
    NewResult again = mix[static_cast<std::size_t>(k * 7)];
    again.id = 0;
    again.received_ms += 500;
    mix.push_back(again);
  }
  std::vector<StoreStatus> outcome;
  insert_at_once(mix, &outcome);
  std::vector<Stored> stored;
  for (std::size_t i = 0; i < mix.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(outcome[i].code, i < 240 ? StoreCode::ok : StoreCode::duplicate) << outcome[i].cause;
    if (outcome[i].code == StoreCode::ok) stored.push_back({outcome[i].id, mix[i].token_hash});
  }
  // Removals: the best of the busiest model, every row of one system on
  // one model (its split empties), and more at random.
  GroupSummary alpha;
  ASSERT_EQ(store_.ops->group(store_.store, {"1.0.0", "alpha x1", GroupKind::model, "", 0}, &alpha)
                .code,
            StoreCode::ok);
  std::set<uint64_t> removing = {alpha.best_id};
  for (std::size_t i = 0; i < mix.size() && i < 240; ++i)
    if (mix[i].model_key == "gamma z3" && mix[i].submission.operating_system == "Linux B" &&
        mix[i].submission.sarvolin_version == "1.0.0")
      removing.insert(outcome[i].id);
  for (int k = 0; k < 25; ++k) removing.insert(stored[random() % stored.size()].id);
  for (const Stored& s : stored) {
    if (removing.count(s.id) == 0) continue;
    EXPECT_EQ(store_.ops->remove(store_.store, s.id, s.token_hash).code, StoreCode::ok) << s.id;
  }
  // A group emptied by removals answers zeros, not its old figures.
  GroupSummary emptied;
  const GroupKey gone{"1.0.0", "gamma z3", GroupKind::model_os, "Linux B", 0};
  ASSERT_EQ(store_.ops->group(store_.store, gone, &emptied).code, StoreCode::ok);
  EXPECT_EQ(emptied.counted, 0);
  EXPECT_EQ(emptied.best_id, 0u);
  std::vector<double> zeros;
  ASSERT_EQ(store_.ops->percentiles(store_.store, gone, {50}, &zeros).code, StoreCode::ok);
  EXPECT_EQ(zeros, std::vector<double>{0});
  // And more rows after them (none of the emptied group's), one with a
  // single result of its model.
  std::vector<NewResult> more;
  for (uint64_t n = 0; n < 40; ++n) {
    NewResult r = mixed_result(&random, 5000 + n, start + 9000 + static_cast<int64_t>(n), false);
    if (r.model_key == "gamma z3") r.submission.operating_system = "Linux A";
    more.push_back(r);
  }
  more.push_back(test_result(9999, start + 9999, 42, "Lonely One"));
  insert_at_once(more, &outcome);
  for (const StoreStatus& s : outcome) ASSERT_EQ(s.code, StoreCode::ok) << s.cause;
  expect_figures_match_rows(store_, 1);
}

// The operator's command changes results from a process of its own, beside
// a running writer: a hold, a release and a removal each keep every figure
// exact, and the writer, whose list of a model's held rows predates them,
// releases none of those rows a second time.
TEST_P(FiguresTest, TheOperatorsChangesKeepEveryFigureEqualToTheRows) {
  const int64_t start = kTestStartMs;
  uint64_t id = 1;
  // Two models, each with one far-off result held by the rule, which the
  // writer lists as held.
  for (const char* cpu : {"Delta", "Epsilon"}) {
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(insert(test_result(id++, start + i, 1000, cpu)).code, StoreCode::ok);
  }
  const uint64_t kept_back = id++, removed_held = id++;
  ASSERT_EQ(insert(test_result(kept_back, start + 20, 2000, "Delta")).code, StoreCode::ok);
  ASSERT_EQ(insert(test_result(removed_held, start + 21, 2000, "Epsilon")).code, StoreCode::ok);
  std::mt19937_64 random(GetParam() == Backend::sqlite ? 21 : 22);
  std::vector<NewResult> mix;
  for (uint64_t n = 0; n < 120; ++n)
    mix.push_back(mixed_result(&random, 1000 + n, start + 1000 + static_cast<int64_t>(n), false));
  std::vector<StoreStatus> outcome;
  insert_at_once(mix, &outcome);
  for (const StoreStatus& s : outcome) ASSERT_EQ(s.code, StoreCode::ok) << s.cause;
  GroupSummary alpha;
  ASSERT_EQ(store_.ops->group(store_.store, {"1.0.0", "alpha x1", GroupKind::model, "", 0}, &alpha)
                .code,
            StoreCode::ok);
  uint64_t rule_held = 0, counted = 0;
  for (std::size_t i = 0; i < mix.size(); ++i) {
    StoredResult r;
    ASSERT_EQ(store_.ops->get(store_.store, outcome[i].id, &r).code, StoreCode::ok);
    if (r.held && rule_held == 0) rule_held = r.id;
    if (!r.held && r.id != alpha.best_id && counted == 0) counted = r.id;
  }
  ASSERT_NE(rule_held, 0u);
  ASSERT_NE(counted, 0u);
  std::string error;
  OperatorStore* op = open_operator_store(target_, &error);
  ASSERT_NE(op, nullptr) << error;
  bool was_held = false;
  EXPECT_EQ(operator_hold(op, alpha.best_id, "checking").code, StoreCode::ok);  // a group's best
  EXPECT_EQ(operator_hold(op, kept_back, "checking").code, StoreCode::ok);      // held already
  EXPECT_EQ(operator_release(op, rule_held, &was_held).code, StoreCode::ok);
  EXPECT_TRUE(was_held);
  EXPECT_EQ(operator_release(op, counted, &was_held).code, StoreCode::ok);
  EXPECT_FALSE(was_held);
  EXPECT_EQ(operator_remove(op, removed_held).code, StoreCode::ok);
  EXPECT_EQ(operator_remove(op, counted).code, StoreCode::ok);
  EXPECT_EQ(operator_remove(op, counted).code, StoreCode::not_found);
  EXPECT_EQ(operator_hold(op, counted, "gone").code, StoreCode::not_found);
  close_operator_store(op);
  expect_figures_match_rows(store_, 1);
  // Peers that would make both far-off results plausible: the one the
  // operator holds stays held, the removed one is not counted again.
  std::vector<NewResult> peers;
  for (const char* cpu : {"Delta", "Epsilon"})
    for (int i = 0; i < 12; ++i)
      for (double score : {701.0, 1299.0})
        peers.push_back(test_result(id++, start + 30 + i, score, cpu));
  insert_at_once(peers, &outcome);
  for (const StoreStatus& s : outcome) ASSERT_EQ(s.code, StoreCode::ok) << s.cause;
  StoredResult held_back;
  ASSERT_EQ(store_.ops->get(store_.store, kept_back, &held_back).code, StoreCode::ok);
  EXPECT_TRUE(held_back.held);
  expect_figures_match_rows(store_, 1);
}

// Uploads of one model that never stop: its figures still follow them,
// each refresh as of the changes it saw, rather than stay stale until the
// uploads pause.
TEST_P(FiguresTest, FiguresFollowAGroupThatChangesAllTheTime) {
  std::atomic<bool> uploading{true};
  std::thread uploads([&] {
    for (uint64_t n = 1; uploading.load(); ++n)
      insert(test_result(n, kTestStartMs + static_cast<int64_t>(n), 1000 + static_cast<double>(n % 7)));
  });
  const GroupKey chip{"0.1.2", "chip", GroupKind::model, "", 0};
  std::string error;
  DbConnection* conn = take_connection(store_.store, &error);
  ASSERT_NE(conn, nullptr) << error;
  GroupRow row;
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!read_group_row(store_.store, conn, chip, &row, &found) || !found || row.changes < 20) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t seen = row.changes;
  while (read_group_row(store_.store, conn, chip, &row, &found) && row.figures_at < seen &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool uploads_went_on = row.changes > seen;
  give_back(store_.store, conn);
  uploading = false;
  uploads.join();
  EXPECT_GE(row.figures_at, seen);
  EXPECT_TRUE(uploads_went_on);
  EXPECT_GT(row.median, 999);
}

TEST_P(FiguresTest, TheSeedWritesTheFiguresTheWriterWouldHaveKept) {
  std::vector<StoredResult> rows = generate_results(1500, 5);
  for (StoredResult& r : sample_results("1.10.0", "1.9.0")) rows.push_back(std::move(r));
  std::string error;
  ASSERT_TRUE(insert_results(target_, rows, &error)) << error;
  close();
  open();  // the writer reads the figures a fresh store finds
  expect_figures_match_rows(store_, 10);
  // One upload more, through the writer, on top of the seeded figures.
  NewResult more = test_result(0, kTestStartMs, 12345, rows.front().submission.cpu);
  more.submission.sarvolin_version = rows.front().submission.sarvolin_version;
  ASSERT_EQ(insert(more).code, StoreCode::ok);
  expect_figures_match_rows(store_, 50);
}

// A database of the schema before the figures (its results only) gets
// them built once, from its rows, by the migration.
TEST_P(FiguresTest, TheMigrationBuildsTheFiguresFromTheRows) {
  std::string error;
  ASSERT_TRUE(insert_results(target_, generate_results(1500, 6), &error)) << error;
  close();
  const bool sqlite = GetParam() == Backend::sqlite;
  ASSERT_TRUE(execute_sql(target_,
                          std::string("DROP TABLE figure_groups; DROP TABLE group_buckets;"
                                      " DROP TABLE cells; DROP TABLE cell_buckets;"
                                      " DROP TABLE cpu_names; DROP TABLE facets;"
                                      " DROP TABLE recent_uploads; DROP TABLE removed_results;") +
                              (sqlite ? "PRAGMA user_version=4"
                                      : "UPDATE schema_version SET version = 4"),
                          &error))
      << error;
  open();
  EXPECT_EQ(store_.ops->schema_version(store_.store), latest_schema_version());
  expect_figures_match_rows(store_, 10);
}

INSTANTIATE_TEST_SUITE_P(Backends, FiguresTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return std::string(backend_name(param.param));
                         });

}  // namespace
