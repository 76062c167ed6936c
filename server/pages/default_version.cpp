// The leaderboard's default version, from the groups' counted results.
#include "default_version.h"


#include "hold_back.h"
#include "version_order.h"

namespace {

// Whether `x` should be the default rather than `y`.
bool better_default(const VersionTally& x, const VersionTally& y) {
  const bool x_established = x.established_models >= kEstablishedModels;
  const bool y_established = y.established_models >= kEstablishedModels;
  // Being established outweighs everything else: such a version beats an unestablished one even if
  // that is newer or has more counted results.
  if (x_established != y_established) return x_established;
  // Counts decide only while neither is established: 30 counted results beat 12, even for an older
  // version. Between two established versions they are ignored.
  if (!x_established && x.counted != y.counted) return x.counted > y.counted;
  return version_less(y.version, x.version);
}

}  // namespace

std::string default_version(const std::vector<VersionTally>& tallies) {
  const VersionTally* chosen = nullptr;
  for (const VersionTally& tally : tallies) {
    // `chosen` points into `tallies`, and an entry replaces it only when strictly better, so one
    // pass is enough.
    if (chosen == nullptr || better_default(tally, *chosen)) chosen = &tally;
  }
  return chosen == nullptr ? std::string() : chosen->version;
}

std::string default_version_rule() {
  // The numbers come from the constants, so the sentence follows when they change.
  return "Unless you choose one, the leaderboard shows the newest version with at least " +
         std::to_string(kEstablishedResults) + " counted results for each of " +
         std::to_string(kEstablishedModels) +
         " models or more (until a version has them, the one with the most counted results), "
         "so that a result naming a version nobody runs cannot take its first row.";
}
