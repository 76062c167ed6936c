// The leaderboard's default version over hand-made tallies: the newest
// established version (enough counted results from enough models), never
// a newer one with few results or only held ones; while none is
// established, the one with the most counted results. Catches the
// newest-by-number default that one made-up upload could take.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "default_version.h"
#include "hold_back.h"

namespace {

struct Group {
  const char* version;
  std::size_t models;
  std::size_t results_each;
  bool held = false;
};

// The rule's tallies of `groups`, each of its models counted whole.
std::vector<VersionTally> tallies_of(const std::vector<Group>& groups) {
  std::map<std::string, VersionTally> by_version;
  for (const Group& g : groups) {
    VersionTally& t = by_version[g.version];
    t.version = g.version;
    if (g.held) continue;
    t.counted += g.models * g.results_each;
    if (g.results_each >= kEstablishedResults) t.established_models += g.models;
  }
  std::vector<VersionTally> tallies;
  for (const auto& [version, t] : by_version) tallies.push_back(t);
  return tallies;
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
    EXPECT_EQ(default_version(tallies_of(c.groups)), c.expected) << c.name;
  }
}

}  // namespace
