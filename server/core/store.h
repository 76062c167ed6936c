// Storage: one store with two database backends (SQLite, PostgreSQL),
// chosen once by open_store from the database target's form
// ("postgresql://..." or "postgres://..." for PostgreSQL, a file path for
// SQLite). Callers reach it through one small table of functions, StoreOps.
// Every function is safe to call from many threads at once; insert returns
// only after the commit that holds its row is durable, and concurrent
// inserts share commits.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "score_figures.h"
#include "submission.h"

struct Store;  // the store's own state (store_core.h)

// One accepted upload on its way into the database.
struct NewResult {
  uint64_t id = 0;             // 0: the store gives it a time-ordered id (result_id.h);
                               // else the id asked for, kept unless another row has it
  Submission submission;
  std::string model_key;
  std::string address_hash;    // HMAC-SHA-256 of the client address, hex; empty
                               // stores NULL, as the address purge leaves it
  std::string body_digest;     // SHA-256 of the body, hex: finds replays
  std::string token_hash;      // SHA-256 of the delete token, hex
  std::string sealed_token;    // the delete token sealed (digest.h), for a replay; may be ""
  int64_t received_ms = 0;
};

// What a call of the store came to, and why when it failed. As with
// LevelDB's Status, the cause travels from the place that failed up to
// the caller that logs or answers it: the database's own words, one line
// ("database or disk is full"). A cause is for the log, never for a
// client: it may name files, hosts or users.
enum class StoreCode {
  ok,         // done: stored, found, removed
  not_found,  // get: no such row; remove: no such row, or another token
  duplicate,  // insert: a replay, nothing stored
  failed,     // the database failed: try again later
  unknown,    // insert: COMMIT was sent, its reply lost, and the database
              // could not be asked since: the row may be stored, and a
              // replay of its body will tell (duplicate) or store it
};
struct StoreStatus {
  StoreCode code = StoreCode::ok;
  std::string cause;  // empty unless failed or unknown
  uint64_t id = 0;    // insert, ok: the stored result's id; duplicate: the
                      // earlier upload's (0 when not known)
  std::string sealed_token = {};  // duplicate: the earlier upload's, "" when none
};

// A figure group's summary (score_figures.h names the groups). Counts and the
// best are those of the last committed write; median, p10 and p90 are
// exact (stats.h) as of the group's last refresh, which follows its writes
// within a fraction of a second: `fresh` says whether one is still due.
struct GroupSummary {
  GroupKey key;
  int64_t counted = 0;
  int64_t held = 0;
  double best = 0;       // the highest counted score; 0 when none
  uint64_t best_id = 0;  // its result's (the highest id among equal scores)
  double median = 0;
  double p10 = 0;
  double p90 = 0;
  bool fresh = false;
};

// Where a score stands among a group's counted scores: stats.h's percentile
// rank is rank_percent(below, equal, count) (score_figures.h).
struct ScoreRank {
  int64_t below = 0;
  int64_t equal = 0;
  int64_t count = 0;
};

// Counted scores in [low, high).
struct BucketCount {
  double low = 0;
  double high = 0;
  int64_t n = 0;
};

// A leaderboard's combined filters over a version's cells; an empty one
// filters nothing.
struct CellFilter {
  std::string version;
  std::optional<std::string> model_key = {};
  std::optional<std::string> operating_system = {};
  std::optional<std::string> compiler = {};
  std::optional<int64_t> cpu_threads = {};
};

// One model's cells under a filter, merged: exact counts, and coarse counts
// whose percentiles bounded_percentile (score_figures.h) bounds.
struct MergedCells {
  std::string model_key;
  int64_t counted = 0;
  int64_t held = 0;
  std::vector<CoarseCount> coarse;  // ascending
};

struct VersionTotals {
  std::string version;
  int64_t counted = 0;
  int64_t held = 0;
};

// One choice of a leaderboard filter: kind model_os (split_text), model_compiler
// (split_text) or model_threads (split_number).
struct Facet {
  GroupKind kind = GroupKind::model_os;
  std::string split_text;
  int64_t split_number = 0;
  int64_t counted = 0;
};

// One CPU text of a model without its clock, and its results.
struct CpuName {
  std::string name;
  int64_t counted = 0;
  int64_t held = 0;
};
struct ModelCpuName {
  std::string model_key;
  CpuName cpu;
};

// The rows a filtered listing examines at most per call (the manual says so).
inline constexpr int kListExamined = 10000;

// Which stored results a listing returns, newest first. Empty strings and
// zeros mean "no filter".
struct ListQuery {
  uint64_t before_id = 0;       // keyset cursor: results strictly older than this one
  int64_t before_ms = 0;        // (received_ms, id) of the cursor row; 0 for the first page
  int limit = 50;               // 1..500
  std::string cpu;              // substring of model_key, after folding this text the
                                // same way (so case, "(R)", "CPU", the clock don't matter)
  std::string os;               // exact operating_system
  std::string compiler;         // exact compiler
  std::string version;          // exact sarvolin_version
  int64_t threads = 0;          // exact cpu_threads
  bool include_held = false;
  // With any filter, at most this many rows are examined from the cursor
  // on (newest first), whatever the filters take: a page may then come
  // short, with ListEnd saying where the next one goes on.
  int examine = kListExamined;
};

// Where a filtered listing stopped examining rows before its page filled:
// the cursor of the last row examined, from which the next page goes on.
struct ListEnd {
  bool stopped = false;
  int64_t before_ms = 0;
  uint64_t before_id = 0;
};

// Which held-back results a held list returns, newest first: those of one
// version, optionally of one model or under the leaderboard's filters
// (empty strings and zeros mean "no filter").
struct HeldQuery {
  std::string version;
  std::optional<std::string> model_key = {};
  std::string os;
  std::string compiler;
  int64_t threads = 0;
  int64_t before_ms = 0;  // keyset cursor: results strictly older than (before_ms,
  uint64_t before_id = 0; // before_id); 0 for the first page
  int limit = 50;         // 1..500
};

// A model's counted results next to one in score: those after (score, id)
// in ascending order when `above`, else those before it, nearest first.
struct NearQuery {
  std::string version;
  std::string model_key;
  double score = 0;
  uint64_t id = 0;
  bool above = false;
  int limit = 10;  // 1..500
};

// The orders of a model's listing: each ascending by its key, then by id,
// and read backwards when descending, along the model's index of that key.
enum class ModelOrder : int { score, received, threads, memory };

// One keyset page of a model's counted results in one order.
struct ModelListQuery {
  std::string version;
  std::string model_key;
  ModelOrder order = ModelOrder::score;
  bool descending = false;
  // The cursor: with `resumes`, the page starts after `from` (only its
  // order's key and its id are read), or at it with `inclusive` (a page
  // that opens on a highlighted result).
  bool resumes = false;
  bool inclusive = false;
  StoredResult from;
  int limit = 50;  // 1..500
};

// Called once with the outcome of an insert_later: on the store's writer
// thread, or at once on the caller's when the store takes no more inserts.
// It must be quick and must not call the store; `status` lives only for
// the call.
using InsertDone = void (*)(void* context, const StoreStatus& status);

// Every call that reads or writes the database answers failed, with the
// cause, when the database did.
struct StoreOps {
  void (*close)(Store* store);
  // Stores `result` durably (ok), unless the same body_digest from the same
  // address_hash arrived within `replay_window_ms` (duplicate). Runs the
  // hold-back rule for the new row and re-judges held rows of its model.
  // The answer is what the database holds: a commit whose reply was lost
  // is looked up on a fresh connection, not guessed, and is unknown only
  // when that cannot be done within the call's bound (pg_connect.h).
  StoreStatus (*insert)(Store* store, const NewResult& result, int64_t replay_window_ms);
  // The same insert without waiting for it: `done` hears the outcome, and
  // `result` must stay as it is until then.
  void (*insert_later)(Store* store, const NewResult* result, int64_t replay_window_ms,
                       InsertDone done, void* context);
  // ok with the row in `out`, or not_found.
  StoreStatus (*get)(Store* store, uint64_t id, StoredResult* out);
  // The results `query` takes, newest first. Cost: with filters, at most
  // query.examine rows along the newest results' index and a walk of as
  // many index entries to find where they end; `end` (may be nullptr)
  // says whether the examined rows ended before the page filled.
  StoreStatus (*list)(Store* store, const ListQuery& query, std::vector<StoredResult>* out,
                      ListEnd* end);
  // The held-back results `query` takes (both kinds: the rule's and the
  // operator's). Cost: the version's held rows from the cursor down, along
  // its index of them, until `limit` pass the filters.
  StoreStatus (*held_list)(Store* store, const HeldQuery& query, std::vector<StoredResult>* out);
  // The counted results `query` takes. Cost: `limit` rows along the
  // model's index by score.
  StoreStatus (*near)(Store* store, const NearQuery& query, std::vector<StoredResult>* out);
  // The counted results `query` takes, in its order. Cost: `limit` rows
  // along the model's index of the order's key.
  StoreStatus (*model_list)(Store* store, const ModelListQuery& query,
                            std::vector<StoredResult>* out);
  // Removes the result for good when `token_hash` matches (ok), and
  // remembers it for kTombstoneKeepMs: the same removal sent again (its
  // reply lost) is ok too. not_found when no row has this id and token
  // and no such removal is remembered.
  StoreStatus (*remove)(Store* store, uint64_t id, const std::string& token_hash);
  // Forgets address hashes of results older than `cutoff_ms`: a bounded
  // number of rows per transaction, again until none is left, so that
  // inserts go on committing while a long purge runs. Once `*stop` (when
  // not nullptr) is true it ends after the transaction under way, ok,
  // leaving the rest for the next purge.
  StoreStatus (*purge_addresses)(Store* store, int64_t cutoff_ms, const std::atomic<bool>* stop);
  // ok when the database answers a trivial query.
  StoreStatus (*healthy)(Store* store);
  int (*schema_version)(Store* store);

  // The figures, read from what the store keeps beside the results: their
  // cost depends on the groups and buckets, never on the results stored.
  // Each reads one snapshot.
  //
  // One group's summary; not_found when it never held a result. Cost: one row.
  StoreStatus (*group)(Store* store, const GroupKey& key, GroupSummary* out);
  // The groups of `version` of one kind: every model (kind model), or every
  // split of `model_key` (kinds model_os ... model_memory), in no order.
  // Cost: one row per group.
  StoreStatus (*groups)(Store* store, const std::string& version, GroupKind kind,
                        const std::string& model_key, std::vector<GroupSummary>* out);
  // Exact percentiles `ps` (each 0..100) of the group's counted scores, as
  // stats.h's percentile over them; all 0 for an empty group. Cost: the
  // group's buckets (a row each: hundreds for a model, thousands for a
  // version) and the rows of at most two buckets per percentile.
  StoreStatus (*percentiles)(Store* store, const GroupKey& key, const std::vector<double>& ps,
                             std::vector<double>* out);
  // The counted scores at 0-based `ranks` of the group's ascending order;
  // failed for a rank beyond them. Cost: as percentiles, a bucket per rank.
  StoreStatus (*scores_at)(Store* store, const GroupKey& key, const std::vector<int64_t>& ranks,
                           std::vector<double>* out);
  // Where `score` stands among the group's counted scores. Cost: the
  // group's buckets and the rows of one.
  StoreStatus (*rank)(Store* store, const GroupKey& key, double score, ScoreRank* out);
  // The group's counted scores by bucket, 2^shift fine buckets merged into
  // one (0: 0.05-0.1 % wide; 4: 0.8-1.6 %), ascending. Cost: the buckets.
  StoreStatus (*histogram)(Store* store, const GroupKey& key, int shift,
                           std::vector<BucketCount>* out);
  // The cells that `filter` takes, merged per model, by model key. Cost:
  // the version's cells (a row per model, system, compiler and thread count
  // in use) and their coarse buckets.
  StoreStatus (*cells)(Store* store, const CellFilter& filter, std::vector<MergedCells>* out);
  // The best counted result (highest score, then highest id) that
  // `filter` takes, its model_key set, among scores >= `from` (the floor of
  // the top coarse bucket its merged cells hold): best and best_id of
  // `out`, not_found when none. Cost: the model's counted rows with scores
  // from `from` up, along its index by score.
  StoreStatus (*cells_best)(Store* store, const CellFilter& filter, double from,
                            GroupSummary* out);
  // Every version with results, in no order. Cost: a row per version.
  StoreStatus (*versions)(Store* store, std::vector<VersionTotals>* out);
  // The newest entry of the change log, which every insert, removal and
  // re-judging of a result adds to, whichever process made it: a number
  // that moves when the results change. Cost: one step along its key.
  StoreStatus (*change_mark)(Store* store, int64_t* mark);
  // The leaderboard's filter choices of `version`, by kind and value.
  // Cost: a row per choice.
  StoreStatus (*facets)(Store* store, const std::string& version, std::vector<Facet>* out);
  // The display name's inputs of one model (names.h chooses). Cost: a row
  // per distinct text.
  StoreStatus (*names)(Store* store, const std::string& version, const std::string& model_key,
                       std::vector<CpuName>* out);
  // The same for every model of `version`, in no order. Cost: a row per
  // model and distinct text.
  StoreStatus (*version_names)(Store* store, const std::string& version,
                               std::vector<ModelCpuName>* out);
  // Every group of `kind` of `version`: each model's splits of that kind
  // at once, in no order. Cost: a row per group.
  StoreStatus (*kind_groups)(Store* store, const std::string& version, GroupKind kind,
                             std::vector<GroupSummary>* out);
  // The groups of `version` of one split kind (model_os, model_compiler,
  // model_threads or model_memory) whose split is `split_text` (os,
  // compiler) or `split_number` (threads, GiB): a model's figures under one
  // filter, for every model that has results there, in no order. Cost: a
  // row per group of that kind of the version.
  StoreStatus (*split_groups)(Store* store, const std::string& version, GroupKind kind,
                              const std::string& split_text, int64_t split_number,
                              std::vector<GroupSummary>* out);
  // Brings the percentiles of every group whose figures are stale up to
  // date now, rather than within the refresher's fraction of a second (the
  // seed tool, tests). Cost: a percentiles call per stale group.
  StoreStatus (*refresh_figures)(Store* store);
};

// The store for `target`, opened, migrated and found writable; nullptr
// with a one-line `error` otherwise.
struct OpenStore {
  const StoreOps* ops = nullptr;
  Store* store = nullptr;
};
OpenStore open_store(const std::string& target, std::string* error);

// "sqlite" or "postgresql": the backend open_store chose.
const char* store_backend_name(const Store* store);
