// The per-model figures the cache keeps in place as results come, go and
// change: catches a listing that drifts out of order after an insert, a
// removal that leaves a score behind in a subgroup, a held result that is
// counted, and a group whose derived figures were not recomputed. Each
// group is checked against figures computed from scratch from its rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "cache.h"
#include "seed.h"

namespace {

// A result's key for one listing order, as the model page documents it.
std::tuple<double, uint64_t> listing_key(const CachedResult& r, ListingOrder order) {
  switch (order) {
    case ListingOrder::score: return {r.score, r.id};
    case ListingOrder::received: return {static_cast<double>(r.received_ms), r.id};
    case ListingOrder::threads: return {static_cast<double>(r.cpu_threads), r.id};
    case ListingOrder::memory: return {static_cast<double>(r.memory_mb), r.id};
  }
  return {};
}

void expect_figures_from_scratch(const Cache& cache) {
  std::size_t groups_seen = 0;
  for (const auto& [key, group] : cache.groups) {
    ASSERT_FALSE(group.stale);
    std::vector<const CachedResult*> counted;
    for (uint32_t slot : group.slots) {
      if (!cache.rows[slot].held) counted.push_back(&cache.rows[slot]);
    }
    std::vector<double> scores;
    std::vector<double> per_thread;
    for (const CachedResult* r : counted) {
      scores.push_back(r->score);
      if (r->cpu_threads > 0) per_thread.push_back(r->score / static_cast<double>(r->cpu_threads));
    }
    std::sort(scores.begin(), scores.end());
    std::sort(per_thread.begin(), per_thread.end());
    ASSERT_EQ(group.scores, scores);
    ASSERT_EQ(group.per_thread, per_thread);
    EXPECT_EQ(group.spread.count, scores.size());
    if (!scores.empty()) {
      EXPECT_DOUBLE_EQ(group.spread.median, median(scores));
    }

    for (ListingOrder order : {ListingOrder::score, ListingOrder::received,
                               ListingOrder::threads, ListingOrder::memory}) {
      std::vector<const CachedResult*> expected = counted;
      std::sort(expected.begin(), expected.end(),
                [&](const CachedResult* a, const CachedResult* b) {
                  return listing_key(*a, order) < listing_key(*b, order);
                });
      for (bool descending : {false, true}) {
        if (descending) std::reverse(expected.begin(), expected.end());
        Listing listing = model_listing(cache, group, order, descending);
        ASSERT_EQ(listing_size(listing), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(listing_row(listing, i).id, expected[i]->id) << i;
          ASSERT_EQ(listing_index(listing, *expected[i]), i);
        }
      }
    }

    for (SplitBy by : {SplitBy::operating_system, SplitBy::compiler, SplitBy::memory}) {
      std::map<int64_t, std::vector<double>> subgroups;
      for (const CachedResult* r : counted) subgroups[split_subgroup(by, *r)].push_back(r->score);
      for (auto& [subgroup, list] : subgroups) std::sort(list.begin(), list.end());
      const auto split = static_cast<std::size_t>(by);
      ASSERT_EQ(group.split_scores[split], subgroups);
      const std::vector<SplitRow>& rows = group.splits[split];
      ASSERT_EQ(rows.size(), subgroups.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].spread.count, subgroups[rows[i].subgroup].size());
        if (i > 0) {
          EXPECT_GE(rows[i - 1].spread.count, rows[i].spread.count);
        }
      }
    }
    ++groups_seen;
  }
  EXPECT_GT(groups_seen, 10u);
}

TEST(ModelFigures, KeptInPlaceThroughUploadsRemovalsAndHoldsMatchAFreshCount) {
  std::vector<StoredResult> results = generate_results(4000, 11);
  Cache bulk;
  for (const StoredResult& r : results) cache_append_bulk(&bulk, r);
  cache_end_bulk(&bulk);
  expect_figures_from_scratch(bulk);

  // The same results one by one in another order, then a third removed,
  // some held and released, some rescored onto ties, and others added back.
  std::mt19937_64 random(5);
  std::shuffle(results.begin(), results.end(), random);
  Cache live;
  for (const StoredResult& r : results) cache_put(&live, r);
  for (std::size_t i = 0; i < results.size(); i += 3) cache_remove(&live, results[i].id);
  for (std::size_t i = 1; i < results.size(); i += 7) {
    StoredResult changed = results[i];
    changed.held = !changed.held;
    changed.held_reason = changed.held ? "Checked by hand." : "";
    cache_put(&live, changed);
  }
  for (std::size_t i = 2; i < results.size(); i += 5) {
    StoredResult changed = results[i];
    changed.submission.score = 1000;  // many equal scores: ties go by id
    cache_put(&live, changed);
  }
  for (std::size_t i = 0; i < results.size(); i += 9) cache_put(&live, results[i]);
  cache_refresh_groups(&live);
  expect_figures_from_scratch(live);
}

}  // namespace
