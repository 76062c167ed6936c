// The hand-made results with known figures (seed.h), on 1.10.0, which is
// newer than 1.9.0 by number but older by text.
#pragma once

#include <vector>

#include "seed.h"

inline std::vector<StoredResult> fixture_results() { return sample_results("1.10.0", "1.9.0"); }
