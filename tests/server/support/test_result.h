// The results the server's tests and benchmarks store, made by one builder:
// every field holds a plain value, and a case changes only the few it is
// about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store.h"
#include "test_db.h"

// When a result is received unless its case says otherwise: November 2023,
// in milliseconds since 1970.
inline constexpr int64_t kTestStartMs = 1'700'000'000'000;

// The result `id`, received at `received_ms`, scoring `score` on the
// processor `cpu` (the model key derived from it as the server derives it).
// The rest: sarvolin 0.1.2 on a host of 4 cores, 8 threads and 16000 MB
// running Debian 12, built with GCC 12.2.0, in a run of 61234 ms; one
// client address for every result; a body digest and a token hash of the
// id's own, so that results of different ids are never replays of each
// other. A case sets any of these on the result it gets: nothing else is
// derived from them.
NewResult test_result(uint64_t id, int64_t received_ms = kTestStartMs, double score = 1000,
                      std::string_view cpu = "Chip");

// SQL that adds `count` rows straight to the table, one millisecond apart
// from `first_ms`, ids from `first_id`, each with the address hash
// `hash_prefix` and its number (or none when the prefix is empty): many
// rows in a moment, where inserts through the store would take seconds.
std::string seed_rows_sql(Backend backend, int64_t first_id, int64_t count, int64_t first_ms,
                          const std::string& hash_prefix);
