// Generated results written straight into a database that the store has
// created and migrated: for the pages' benchmark, the browser test and
// trying the pages by hand. Rows go in with big transactions (SQLite) or
// COPY (PostgreSQL), bypassing the store's one-upload-at-a-time path, and
// with them the figures the store keeps (score_figures.h), built by the same
// functions as the writer's, so that the database is as if every row had
// been uploaded.
//
// Memory stays bounded whatever the count: results are generated one at a
// time in arrival order (so in id order: the ids are time-ordered, as the
// server makes them), written as they come, and only the figures' changes
// are gathered, whose size grows with the groups and buckets, not the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "submission.h"

// A seeded stream of `count` generated results: a few hundred CPU models of
// uneven popularity, three versions (most on the newest), a handful of
// operating systems and compilers, and about one in two hundred held back,
// received one after another over a year.
struct ResultStream {
  uint64_t state = 0;
  uint64_t count = 0;
  uint64_t made = 0;
};
ResultStream result_stream(uint64_t count, uint64_t seed);
// The next result of `stream` into `out`; false once it has given `count`.
bool next_result(ResultStream* stream, StoredResult* out);
// The generator's random numbers (splitmix64), which the writers' made-up
// hashes come from too.
uint64_t seed_random(uint64_t* state);
// Every result of a stream at once: for tests and benchmarks of small counts.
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

// Where the rows of a write come from: `next` gives one at a time, false
// when there are no more; `expected` is how many it will give.
struct ResultSource {
  bool (*next)(void* context, StoredResult* out);
  void* context;
  uint64_t expected;
};

// Appends the source's results to `target` (an SQLite file or a
// postgresql:// URI), with their figures; the store must have created the
// tables. Many rows at once (kBulkRows or more) are loaded with the
// results' indexes dropped and built again after, and without the pages'
// change log (a server that starts later reads the rows as they are): no
// server may be using the database meanwhile. False with `error` set.
inline constexpr uint64_t kBulkRows = 100'000;
bool write_results(const std::string& target, const ResultSource& source, std::string* error);
// The same for rows already in memory.
bool insert_results(const std::string& target, const std::vector<StoredResult>& results,
                    std::string* error);
