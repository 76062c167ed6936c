// What the two database backends share: the steps of one insert inside a
// batch (replay check, hold-back judgement, the row, re-judging held rows of
// its model), written once over a small table of per-backend statements, and
// the schema's numbered steps.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "group_commit.h"
#include "hold_back.h"
#include "store.h"

// The hold-back rule looks at this many of the newest shown results of a
// model and version, so that one insert costs the same however popular its
// model is.
inline constexpr int kPeerLimit = 1000;
// Held rows of a model re-judged after each shown insert, newest first.
inline constexpr int kRejudgeLimit = 100;
// An address purge forgets at most this many hashes per transaction, so
// that none holds the write lock for more than milliseconds and inserts
// commit between them, however many rows are due.
inline constexpr int kPurgeChunkRows = 1000;

struct HeldRow {
  int64_t id = 0;
  Submission submission;  // cores, threads and score: what the rule reads
};

// One backend's statements, run on its writer connection inside the open
// transaction `tx`. Each returns false on a database error.
struct BatchStatements {
  bool (*savepoint)(void* tx);
  bool (*release_savepoint)(void* tx);
  bool (*rollback_to_savepoint)(void* tx);
  bool (*seen_since)(void* tx, const NewResult& r, int64_t since_ms, bool* seen);
  bool (*peer_scores)(void* tx, const std::string& model_key, const std::string& version,
                      std::vector<double>* out);
  bool (*insert_row)(void* tx, const NewResult& r, const HoldVerdict& verdict);
  bool (*held_rows)(void* tx, const std::string& model_key, const std::string& version,
                    std::vector<HeldRow>* out);
  bool (*release_hold)(void* tx, int64_t id);
};

// The peers of each model and version that one batch has touched, newest
// first (by arrival for the batch's own rows), kept up to date as the batch
// inserts: a batch holds many results of
// the few popular models, and reading their peers again for each one would
// cost more than everything else the insert does.
struct PeerCache {
  std::map<std::pair<std::string, std::string>, std::vector<double>> scores;
};

// Runs one insert of a batch inside its own savepoint: an item whose
// statements fail is undone alone and reported failed; the others go on.
// `cache` lives for one transaction.
InsertStatus run_insert_step(const BatchStatements& st, void* tx, const PendingInsert& p,
                             PeerCache* cache);

// The text the CPU filter looks for in model_key: the query folded the same
// way as the key, so "Core i7-8700" finds "Intel(R) Core(TM) i7-8700 CPU".
std::string cpu_filter_text(const std::string& query);

// One numbered schema step in each dialect. Steps run in order, each once;
// the database records the number of the last one applied.
struct SchemaStep {
  int version;
  const char* sqlite;
  const char* postgresql;
};
extern const SchemaStep kSchemaSteps[];
extern const int kSchemaStepCount;
inline int latest_schema_version() { return kSchemaSteps[kSchemaStepCount - 1].version; }

// The listing's page size bounds.
inline constexpr int kMaxListLimit = 500;
inline int clamp_list_limit(int limit) {
  return limit < 1 ? 1 : limit > kMaxListLimit ? kMaxListLimit : limit;
}

extern const StoreOps kSqliteStoreOps;
extern const StoreOps kPostgresqlStoreOps;
