// Generated results written straight into a database that the store has
// created and migrated: for the pages' benchmark, the browser test and
// trying the pages by hand. Rows go in with big transactions (SQLite) or
// COPY (PostgreSQL), bypassing the store's one-upload-at-a-time path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "submission.h"

// `count` results from the seeded stream `seed`: a few hundred CPU models
// of uneven popularity, three versions (most on the newest), a handful of
// operating systems and compilers, and about one in two hundred held back.
std::vector<StoredResult> generate_results(uint64_t count, uint64_t seed);

// A small hand-made set with known figures (ids 1-16): on `newest`, eleven
// results of "alpha x1" (scores 100..1100; ids 1-6 on "Linux A", 7-11 on
// "Linux B"; 16 GiB for odd ids, 32 GiB for even), "beta y2" with one
// result (id 12, 5000, a CPU text that is not UTF-8), a hostile CPU and
// operating system text (id 13, 50), a CPU text that looks like a formula
// (id 14, 10), a held-back result of alpha x1 (id 15); one alpha x1 result
// on `older` (id 16, 1).
std::vector<StoredResult> sample_results(const std::string& newest, const std::string& older);
extern const char* const kHostileCpu;  // "<script>alert(1)</script>"
extern const char* const kHostileOs;   // "\"><img src=x onerror=alert(1)>"
extern const char* const kFormulaCpu;

// Appends `results` to the results table of `target` (an SQLite file or a
// postgresql:// URI). The table must exist; false with `error` set.
bool insert_results(const std::string& target, const std::vector<StoredResult>& results,
                    std::string* error);
