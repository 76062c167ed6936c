// The hold-back rule for results that are possible but implausible for their
// model and version: judged against earlier accepted scores of the same
// model key and version. Pure, so that the stores and the tests share it.
#pragma once

#include <string>
#include <vector>

#include "submission.h"

struct HoldVerdict {
  bool held = false;
  std::string reason;  // a sentence a person reads on the result page
};

// `peers` are the scores of other results of the same model key and
// version (held ones excluded).
HoldVerdict judge_result(const Submission& s, const std::vector<double>& peers);
