// The records the results server passes between its layers: one upload as
// the benchmark sent it, and one stored result as the pages and the API read
// it. Text fields hold the exact bytes that arrived (after JSON unescaping),
// which need not be UTF-8; rendering replaces what is not.
#pragma once

#include <cstdint>
#include <string>

struct Submission {
  std::string cpu;               // at most 255 bytes
  int64_t cpu_cores = 0;
  int64_t cpu_threads = 0;
  int64_t memory_mb = 0;
  std::string operating_system;  // at most 255 bytes
  std::string compiler;          // at most 127 bytes
  std::string sarvolin_version;  // digits.digits.digits
  double score = 0;              // the multicore score, sent with two decimals
  int64_t duration_ms = 0;
#ifdef SARVOLIN_MADE_UP_COLUMN
  std::string made_up;  // the column test's build only (result_columns.cpp)
#endif
};

// Ids are random 64-bit values; their text form is 13 characters of
// Crockford base 32 (see id_text.h).
struct StoredResult {
  uint64_t id = 0;
  Submission submission;
  std::string model_key;     // normalised CPU model (cpu_model.h)
  int64_t received_ms = 0;   // Unix time in milliseconds
  bool held = false;         // held back from listings and statistics
  std::string held_reason;   // empty unless held
};
