// Which version the leaderboard shows when a request names none. The
// newest version by number is not enough: anyone can upload a result that
// names a version nobody runs, and one upload would then be the default
// leaderboard's first row.
#pragma once

#include <cstddef>
#include <string>
#include <vector>


// What the rule weighs of one version: its counted results, and its models
// with kEstablishedResults (hold_back.h) counted results or more.
struct VersionTally {
  std::string version;
  std::size_t counted = 0;
  std::size_t established_models = 0;
};

// The newest established version (kEstablishedModels models with
// kEstablishedResults counted results each) or, while no version is
// established, the one with the most counted results, the newest of equal
// ones; "" when `tallies` is empty.
std::string default_version(const std::vector<VersionTally>& tallies);

// The rule above in a sentence for the page (plain text, no markup).
std::string default_version_rule();
