// A small table of stored results with known figures, shared by the page
// tests: two versions (1.10.0 newer than 1.9.0 by number, older by text),
// a model of eleven results split over two operating systems, a model with
// one result, hostile names, a formula-looking name and one held result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "submission.h"

inline StoredResult fixture_result(uint64_t id, std::string cpu, std::string model_key,
                                   std::string version, double score, int64_t threads,
                                   std::string os, std::string compiler = "gcc 12.2.0",
                                   int64_t memory_mb = 16384) {
  StoredResult r;
  r.id = id;
  r.submission.cpu = std::move(cpu);
  r.submission.cpu_cores = threads / 2 > 0 ? threads / 2 : 1;
  r.submission.cpu_threads = threads;
  r.submission.memory_mb = memory_mb;
  r.submission.operating_system = std::move(os);
  r.submission.compiler = std::move(compiler);
  r.submission.sarvolin_version = std::move(version);
  r.submission.score = score;
  r.submission.duration_ms = 95000;
  r.model_key = std::move(model_key);
  r.received_ms = 1797000000000 + static_cast<int64_t>(id) * 1000;
  return r;
}

inline constexpr const char* kHostileCpu = "<script>alert(1)</script>";
inline constexpr const char* kHostileOs = "\"><img src=x onerror=alert(1)>";
inline constexpr const char* kFormulaCpu = "=HYPERLINK(\"http://x\",\"y\")";

// ids: 1-11 alpha x1 (scores 100..1100; 1-6 on "Linux A", 7-11 "Linux B";
// 16 GiB for odd ids, 32 GiB for even), 12 beta y2 (5000), 13 hostile
// (50), 14 formula (10), 15 alpha x1 held (99999), 16 alpha x1 on 1.9.0.
inline std::vector<StoredResult> fixture_results() {
  std::vector<StoredResult> rows;
  for (uint64_t i = 1; i <= 11; ++i) {
    rows.push_back(fixture_result(i, "Alpha(R) X1 CPU @ 3.00GHz", "alpha x1", "1.10.0",
                                  100.0 * static_cast<double>(i), 8, i <= 6 ? "Linux A" : "Linux B",
                                  "gcc 12.2.0", i % 2 == 1 ? 16384 : 32768));
  }
  rows.push_back(fixture_result(12, "Beta Y2 \xFF\xFE", "beta y2", "1.10.0", 5000, 16, "Linux A",
                                "clang 16"));
  rows.push_back(fixture_result(13, kHostileCpu, kHostileCpu, "1.10.0", 50, 4, kHostileOs,
                                kHostileOs));
  rows.push_back(fixture_result(14, kFormulaCpu, "=hyperlink(\"http://x\",\"y\")", "1.10.0", 10,
                                2, "Linux A"));
  StoredResult held = fixture_result(15, "Alpha(R) X1 CPU @ 3.00GHz", "alpha x1", "1.10.0",
                                     99999, 8, "Linux A");
  held.held = true;
  held.held_reason = "Its score is far above the other results of this model.";
  rows.push_back(held);
  rows.push_back(fixture_result(16, "Alpha(R) X1 CPU @ 3.00GHz", "alpha x1", "1.9.0", 1, 8,
                                "Linux A"));
  return rows;
}
