// Which version the leaderboard shows when a request names none. The
// newest version by number is not enough: anyone can upload a result that
// names a version nobody runs, and one upload would then be the default
// leaderboard's first row.
#pragma once

#include <string>

#include "cache.h"

// The newest established version (hold_back.h: kEstablishedModels models
// with kEstablishedResults counted results each) or, while no version is
// established, the one with the most counted results, the newest of equal
// ones. `cache` holds at least one result.
TextId default_version(const Cache& cache);

// The rule above in a sentence for the page (plain text, no markup).
std::string default_version_rule();
