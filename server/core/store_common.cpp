// The shared insert step, the schema and the choice of backend.

#include "store_common.h"

#include "cpu_model.h"

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The hold-back judgement of one new row and, when the row is shown and so
// joins its model's peers, a second look at the model's held rows. The
// peers after this row go to `*updated`, which the caller keeps in the cache
// once the row's savepoint is released (or drops the entry, when `*reread`).
bool judge_and_insert(const BatchStatements& st, void* tx, const NewResult& r,
                      const std::vector<double>& peers, std::vector<double>* updated,
                      bool* reread) {
  const std::string& version = r.submission.sarvolin_version;
  const HoldVerdict verdict = judge_result(r.submission, peers);
  if (!st.insert_row(tx, r, verdict)) return false;
  *updated = peers;
  if (verdict.held) return true;
  updated->insert(updated->begin(), r.submission.score);
  if (updated->size() > static_cast<std::size_t>(kPeerLimit)) updated->pop_back();
  std::vector<HeldRow> held;
  if (!st.held_rows(tx, r.model_key, version, &held)) return false;
  for (const HeldRow& row : held) {
    if (judge_result(row.submission, *updated).held) continue;
    if (!st.release_hold(tx, row.id)) return false;
    // A released row joins the peers at its own place in time: simplest
    // to read them again.
    *reread = true;
  }
  return true;
}

}  // namespace

InsertStatus run_insert_step(const BatchStatements& st, void* tx, const PendingInsert& p,
                             PeerCache* cache) {
  const NewResult& r = *p.result;
  if (!st.savepoint(tx)) return InsertStatus::failed;
  bool seen = false;
  bool ok = st.seen_since(tx, r, r.received_ms - p.replay_window_ms, &seen);
  const auto key = std::make_pair(r.model_key, r.submission.sarvolin_version);
  auto cached = cache->scores.find(key);
  if (ok && !seen && cached == cache->scores.end()) {
    std::vector<double> peers;
    ok = st.peer_scores(tx, r.model_key, r.submission.sarvolin_version, &peers);
    if (ok) cached = cache->scores.emplace(key, std::move(peers)).first;
  }
  std::vector<double> updated;
  bool reread = false;
  if (ok && !seen) ok = judge_and_insert(st, tx, r, cached->second, &updated, &reread);
  if (!ok) {
    st.rollback_to_savepoint(tx);
    st.release_savepoint(tx);
    return InsertStatus::failed;
  }
  if (!st.release_savepoint(tx)) return InsertStatus::failed;
  if (seen) return InsertStatus::duplicate;
  if (reread)
    cache->scores.erase(cached);
  else
    cached->second = std::move(updated);
  return InsertStatus::stored;
}

std::string cpu_filter_text(const std::string& query) { return model_key(query); }

// Step 1 is the table; step 2 the indexes of the listing (newest first, all
// or shown only), of the replay check and of the model statistics; step 3
// the index of the address purge, which holds only the rows that still
// have a hash, so that a purge reads the rows it forgets and never again
// the ones it already has.
const SchemaStep kSchemaSteps[] = {
    {1,
     "CREATE TABLE results ("
     " id INTEGER PRIMARY KEY,"
     " cpu TEXT NOT NULL,"
     " model_key TEXT NOT NULL,"
     " cpu_cores INTEGER NOT NULL,"
     " cpu_threads INTEGER NOT NULL,"
     " memory_mb INTEGER NOT NULL,"
     " operating_system TEXT NOT NULL,"
     " compiler TEXT NOT NULL,"
     " sarvolin_version TEXT NOT NULL,"
     " score REAL NOT NULL,"
     " duration_ms INTEGER NOT NULL,"
     " received_ms INTEGER NOT NULL,"
     " held INTEGER NOT NULL DEFAULT 0,"
     " held_reason TEXT NOT NULL DEFAULT '',"
     " address_hash TEXT,"
     " body_digest TEXT NOT NULL,"
     " token_hash TEXT NOT NULL)",
     "CREATE TABLE results ("
     " id BIGINT PRIMARY KEY,"
     " cpu BYTEA NOT NULL,"
     " model_key TEXT NOT NULL,"
     " cpu_cores BIGINT NOT NULL,"
     " cpu_threads BIGINT NOT NULL,"
     " memory_mb BIGINT NOT NULL,"
     " operating_system BYTEA NOT NULL,"
     " compiler BYTEA NOT NULL,"
     " sarvolin_version TEXT NOT NULL,"
     " score DOUBLE PRECISION NOT NULL,"
     " duration_ms BIGINT NOT NULL,"
     " received_ms BIGINT NOT NULL,"
     " held SMALLINT NOT NULL DEFAULT 0,"
     " held_reason TEXT NOT NULL DEFAULT '',"
     " address_hash TEXT,"
     " body_digest TEXT NOT NULL,"
     " token_hash TEXT NOT NULL)"},
    {2,
     "CREATE INDEX results_newest ON results (received_ms, id);"
     "CREATE INDEX results_shown_newest ON results (held, received_ms, id);"
     "CREATE INDEX results_replay ON results (address_hash, body_digest, received_ms);"
     "CREATE INDEX results_model ON results (model_key, sarvolin_version, held, received_ms, score);",
     "CREATE INDEX results_newest ON results (received_ms, id);"
     "CREATE INDEX results_shown_newest ON results (held, received_ms, id);"
     "CREATE INDEX results_replay ON results (address_hash, body_digest, received_ms);"
     "CREATE INDEX results_model ON results (model_key, sarvolin_version, held, received_ms, score);"},
    {3,
     "CREATE INDEX results_address_due ON results (received_ms) WHERE address_hash IS NOT NULL",
     "CREATE INDEX results_address_due ON results (received_ms) WHERE address_hash IS NOT NULL"},
};
const int kSchemaStepCount = sizeof kSchemaSteps / sizeof kSchemaSteps[0];

OpenStore open_store(const std::string& target, std::string* error) {
  OpenStore opened;
  const bool postgresql = starts_with(target, "postgresql://") || starts_with(target, "postgres://");
  const StoreOps* ops = postgresql ? &kPostgresqlStoreOps : &kSqliteStoreOps;
  if (target.empty()) {
    *error = "no database given";
    return opened;
  }
  Store* store = ops->open(target, error);
  if (store == nullptr) return opened;
  opened.ops = ops;
  opened.store = store;
  return opened;
}
