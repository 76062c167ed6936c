// The leaderboard's default version, from the groups' counted results.
#include "default_version.h"

#include <map>

#include "hold_back.h"

namespace {

struct VersionTally {
  std::size_t counted = 0;
  std::size_t established_models = 0;  // with kEstablishedResults or more
};

// Whether `a` should be the default rather than `b`.
bool better_default(const Cache& cache, TextId a, const VersionTally& x, TextId b,
                    const VersionTally& y) {
  const bool x_established = x.established_models >= kEstablishedModels;
  const bool y_established = y.established_models >= kEstablishedModels;
  if (x_established != y_established) return x_established;
  if (!x_established && x.counted != y.counted) return x.counted > y.counted;
  return version_less(text_of(cache, b), text_of(cache, a));
}

}  // namespace

TextId default_version(const Cache& cache) {
  std::map<TextId, VersionTally> tallies;
  for (const auto& [key, group] : cache.groups) {
    VersionTally& tally = tallies[key.first];
    tally.counted += group.scores.size();
    if (group.scores.size() >= kEstablishedResults) ++tally.established_models;
  }
  TextId chosen = 0;
  const VersionTally* chosen_tally = nullptr;
  for (const auto& [version, tally] : tallies) {
    if (chosen_tally == nullptr || better_default(cache, version, tally, chosen, *chosen_tally)) {
      chosen = version;
      chosen_tally = &tally;
    }
  }
  return chosen;
}

std::string default_version_rule() {
  return "Unless you choose one, the leaderboard shows the newest version with at least " +
         std::to_string(kEstablishedResults) + " counted results for each of " +
         std::to_string(kEstablishedModels) +
         " models or more (until a version has them, the one with the most counted results), "
         "so that a result naming a version nobody runs cannot take its first row.";
}
