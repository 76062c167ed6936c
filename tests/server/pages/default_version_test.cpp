// The leaderboard's default version over hand-made caches: the newest
// established version (enough counted results from enough models), never
// a newer one with few results or only held ones; while none is
// established, the one with the most counted results. Catches the
// newest-by-number default that one made-up upload could take.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache.h"
#include "default_version.h"
#include "hold_back.h"

namespace {

struct Group {
  const char* version;
  std::size_t models;
  std::size_t results_each;
  bool held = false;
};

Cache cache_of(const std::vector<Group>& groups) {
  Cache cache;
  uint64_t id = 1;
  int model = 0;
  for (const Group& g : groups) {
    for (std::size_t m = 0; m < g.models; ++m, ++model) {
      for (std::size_t i = 0; i < g.results_each; ++i) {
        StoredResult r;
        r.id = id++;
        r.model_key = "m" + std::to_string(model);
        r.submission.sarvolin_version = g.version;
        r.submission.score = 1000;
        r.submission.cpu_threads = 8;
        r.held = g.held;
        cache_put(&cache, r);
      }
    }
  }
  cache_refresh_groups(&cache);
  return cache;
}

TEST(DefaultVersion, IsTheNewestEstablishedOne) {
  const std::size_t enough = kEstablishedResults;
  const std::size_t models = kEstablishedModels;
  const struct {
    const char* name;
    std::vector<Group> groups;
    const char* expected;
  } cases[] = {
      {"one_version", {{"1.0.0", 1, 1}}, "1.0.0"},
      {"a_made_up_newer_one", {{"1.10.0", models, enough}, {"99.0.0", 1, 1}}, "1.10.0"},
      {"a_newer_one_with_one_model_short",
       {{"1.9.0", models, enough}, {"1.10.0", models - 1, enough}, {"1.10.0", 1, enough - 1}},
       "1.9.0"},
      {"the_newer_established_by_number",
       {{"1.9.0", models, enough}, {"1.10.0", models, enough}, {"2.0.0", 1, 500}}, "1.10.0"},
      {"held_results_do_not_count", {{"1.0.0", models, enough}, {"2.0.0", models, enough, true}},
       "1.0.0"},
      {"none_established_most_counted", {{"1.0.0", 2, 4}, {"3.0.0", 1, 2}}, "1.0.0"},
      {"none_established_equal_counts", {{"1.0.0", 1, 3}, {"1.2.0", 1, 3}}, "1.2.0"},
  };
  for (const auto& c : cases) {
    const Cache cache = cache_of(c.groups);
    EXPECT_EQ(text_of(cache, default_version(cache)), c.expected) << c.name;
  }
}

}  // namespace
