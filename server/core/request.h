// Parsing and validating one upload body. The body is the compact JSON
// object the benchmark formats; it is parsed strictly (nine keys in their
// order, no white space) because a stock JSON parser would reject the bytes
// 0x80-0xFF that the benchmark legitimately copies through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "submission.h"

// Why a body was refused: the HTTP status (400 malformed, 422 impossible),
// the field it concerns ("body" when none) and the rule it broke, both
// short fixed texts. status == 0 means accepted.
struct Rejection {
  int status = 0;
  const char* field = "";
  const char* rule = "";
};

inline bool accepted(const Rejection& r) { return r.status == 0; }

// Parses `body` into `out`; a 400 rejection names the first fault found.
Rejection parse_submission(std::string_view body, Submission* out);

// The rules on values no run of the benchmark can produce (422).
Rejection validate_submission(const Submission& s);

// Both in order: the one call the upload handler makes.
Rejection read_submission(std::string_view body, Submission* out);

// The small JSON body of a refusal: {"error":RULE,"field":FIELD}.
std::string rejection_json(const Rejection& r);
