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

#include "submission.h"

struct Store;  // the store's own state (store_core.h)

// One accepted upload on its way into the database.
struct NewResult {
  uint64_t id = 0;             // random, chosen by the caller
  Submission submission;
  std::string model_key;
  std::string address_hash;    // HMAC-SHA-256 of the client address, hex; empty
                               // stores NULL, as the address purge leaves it
  std::string body_digest;     // SHA-256 of the body, hex: finds replays
  std::string token_hash;      // SHA-256 of the delete token, hex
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
};
struct StoreStatus {
  StoreCode code = StoreCode::ok;
  std::string cause;  // empty unless failed
};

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
  // is looked up, not guessed.
  StoreStatus (*insert)(Store* store, const NewResult& result, int64_t replay_window_ms);
  // The same insert without waiting for it: `done` hears the outcome, and
  // `result` must stay as it is until then.
  void (*insert_later)(Store* store, const NewResult* result, int64_t replay_window_ms,
                       InsertDone done, void* context);
  // ok with the row in `out`, or not_found.
  StoreStatus (*get)(Store* store, uint64_t id, StoredResult* out);
  StoreStatus (*list)(Store* store, const ListQuery& query, std::vector<StoredResult>* out);
  // Removes the result for good when `token_hash` matches (ok); not_found
  // when no row has this id and token.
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
  // The scores of the shown (not held) results of one model key and
  // version, ascending: what a result page's percentile is read from.
  StoreStatus (*scores)(Store* store, const std::string& model_key, const std::string& version,
                        std::vector<double>* out);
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
