// The writer's batches: one transaction for every insert queued meanwhile,
// with a fixed number of statements however many rows it holds (the
// replay checks, the rows, the releases), the upload rules judged in
// memory, and an outcome that matches what the database holds whatever
// went wrong on the way.

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "store_core.h"

namespace {

// A model's peers are read again after this long, so that results removed
// since, or stored by another server process on the same database, count.
constexpr int64_t kModelReloadMs = 30'000;
// The versions' ceilings move slowly: read again after this long.
constexpr int64_t kCeilingReloadMs = 5 * 60'000;
// Models the writer keeps in memory, and how long an unused one stays.
constexpr std::size_t kMaxModels = 10'000;
constexpr int64_t kModelIdleMs = 10 * 60'000;
// The pages' change log keeps this many of its newest entries: far more
// than a page reader applies one by one before it reads everything again.
constexpr int64_t kChangeLogKeep = 50'000;

using ModelId = std::pair<std::string, std::string>;  // model key, version

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ModelId model_of(const NewResult& r) { return {r.model_key, r.submission.sarvolin_version}; }

// What one attempt at a batch came to: committed; a row's own INSERT
// failed (a taken id); another statement failed, or COMMIT was refused
// (the database's own trouble: a lock held too long, a full disk); the
// link broke before COMMIT; or COMMIT was sent and its reply lost.
enum class Attempt { committed, row_failed, refused, link_lost, unknown };

struct Planned {
  PendingInsert* item = nullptr;
  StoreCode code = StoreCode::failed;
  HoldVerdict verdict;
};

bool read_held(Store* st, DbConnection* c, const ModelId& m, ModelPeers* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.text(m.first);
  p.text(m.second);
  p.integer(kRejudgeLimit + 1);
  out->held.clear();
  const bool ok =
      query_rows(b, c, StoreSql::held, sql_of(st, StoreSql::held), p, [&](const DbCursor& cur) {
        HeldRow row;
        row.id = b.integer(cur, 0);
        row.received_ms = b.integer(cur, 1);
        row.submission.cpu_cores = b.integer(cur, 2);
        row.submission.cpu_threads = b.integer(cur, 3);
        row.submission.score = b.real(cur, 4);
        out->held.push_back(row);
      });
  out->more_held = out->held.size() > static_cast<std::size_t>(kRejudgeLimit);
  if (out->more_held) out->held.pop_back();
  return ok;
}

bool read_model(Store* st, DbConnection* c, const ModelId& m, ModelPeers* out) {
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.text(m.first);
  p.text(m.second);
  p.integer(kPeerLimit);
  *out = ModelPeers();
  std::vector<PeerScore> shown;
  const bool ok =
      query_rows(b, c, StoreSql::peers, sql_of(st, StoreSql::peers), p, [&](const DbCursor& cur) {
        shown.push_back({b.integer(cur, 0), b.integer(cur, 1), b.real(cur, 2)});
      });
  std::reverse(shown.begin(), shown.end());
  // Ties in time come back in any order; the rule does not care, the
  // container's order does.
  std::stable_sort(shown.begin(), shown.end(), [](const PeerScore& x, const PeerScore& y) {
    return std::tie(x.received_ms, x.id) < std::tie(y.received_ms, y.id);
  });
  set_shown(out, std::move(shown));
  return ok && read_held(st, c, m, out);
}

// The model's entry, read from the database when new or old.
ModelPeers* model_entry(Store* st, DbConnection* c, const ModelId& m) {
  const int64_t now = now_ms();
  ModelEntry& e = st->models[m];
  if (e.loaded_ms == 0 || now - e.loaded_ms > kModelReloadMs) {
    if (!read_model(st, c, m, &e.peers)) {
      st->models.erase(m);
      return nullptr;
    }
    e.loaded_ms = now;
  }
  e.used_ms = now;
  return &e.peers;
}

// The ceilings of every version, read again when old; false when the read
// failed (the batch then fails as for a model's peers).
bool load_ceilings(Store* st, DbConnection* c) {
  const int64_t now = now_ms();
  if (st->ceilings_loaded_ms != 0 && now - st->ceilings_loaded_ms <= kCeilingReloadMs) return true;
  const StoreBackend& b = *st->backend;
  DbParams p;
  p.integer(kCeilingSample);
  std::vector<CountedSample> sample;
  const bool ok = query_rows(b, c, StoreSql::counted_sample, sql_of(st, StoreSql::counted_sample),
                             p, [&](const DbCursor& cur) {
                               sample.push_back(
                                   {b.bytes(cur, 0), b.bytes(cur, 1), b.real(cur, 2),
                                    b.integer(cur, 3)});
                             });
  if (!ok) return false;
  st->ceilings = version_ceilings(sample);
  st->ceilings_loaded_ms = now;
  return true;
}

const VersionCeiling& ceiling_of(const Store* st, const std::string& version) {
  return ceiling_for(st->ceilings, version);
}

// The replay check of a whole batch in one statement: the latest stored
// arrival of each of its bodies from the same address.
DbWrite replay_check(const StoreBackend& b, const std::vector<PendingInsert*>& batch) {
  std::set<std::pair<std::string, std::string>> keys;
  for (const PendingInsert* p : batch)
    keys.emplace(p->result->address_hash, p->result->body_digest);
  DbWrite w;
  std::string sql = "WITH k(a, d) AS (VALUES ";
  for (const auto& [address, body] : keys) {
    sql += w.params.items.empty() ? "(?, ?)" : ", (?, ?)";
    w.params.text(address);
    w.params.text(body);
  }
  sql +=
      ") SELECT r.address_hash, r.body_digest, max(r.received_ms) FROM k, results AS r"
      " WHERE r.address_hash = k.a AND r.body_digest = k.d"
      " GROUP BY r.address_hash, r.body_digest";
  w.sql = with_placeholders(b, sql);
  return w;
}

bool read_replays(const StoreBackend& b, DbCursor* rows, ReplayBook* book) {
  while (b.next(rows))
    note_arrival(book, replay_key(b.bytes(*rows, 0), b.bytes(*rows, 1)), b.integer(*rows, 2));
  const bool ok = !rows->failed;
  b.finish(rows);
  return ok;
}

// Judges each insert in arrival order: rows of one batch are each other's
// peers and each other's replays.
bool plan_batch(Store* st, DbConnection* c, const std::vector<PendingInsert*>& batch,
                ReplayBook book, std::vector<Planned>* plan, std::set<ModelId>* touched) {
  if (!load_ceilings(st, c)) return false;
  for (PendingInsert* p : batch) {
    const NewResult& r = *p->result;
    Planned item;
    item.item = p;
    if (is_replay(book, r, p->replay_window_ms)) {
      item.code = StoreCode::duplicate;
      plan->push_back(item);
      continue;
    }
    const ModelId m = model_of(r);
    touched->insert(m);
    ModelPeers* model = model_entry(st, c, m);
    if (model == nullptr) return false;
    item.code = StoreCode::ok;
    item.verdict = judge_against(r.submission, current_figures(model),
                                 ceiling_of(st, m.second));
    const int64_t id = static_cast<int64_t>(r.id);
    if (item.verdict.held)
      add_held(model, {id, r.received_ms, r.submission});
    else
      add_shown(model, {r.received_ms, id, r.submission.score});
    note_arrival(&book, replay_key(r), r.received_ms);
    plan->push_back(item);
  }
  return true;
}

// The batch's rows as INSERTs of up to the backend's rows each.
void add_inserts(const Store* st, const std::vector<Planned>& plan, std::vector<DbWrite>* writes) {
  const StoreBackend& b = *st->backend;
  std::vector<const Planned*> rows;
  for (const Planned& p : plan)
    if (p.code == StoreCode::ok) rows.push_back(&p);
  const std::size_t per = static_cast<std::size_t>(b.rows_per_insert);
  for (std::size_t first = 0; first < rows.size(); first += per) {
    const std::size_t n = std::min(per, rows.size() - first);
    DbWrite w;
    for (std::size_t i = first; i < first + n; ++i)
      add_insert_params(&w.params, *rows[i]->item->result, rows[i]->verdict);
    w.slot = n == 1 ? StoreSql::insert_one : StoreSql::count;
    w.sql = n == 1 ? sql_of(st, StoreSql::insert_one)
                   : with_placeholders(b, insert_rows_text(static_cast<int>(n)));
    writes->push_back(std::move(w));
  }
}

// Held rows that the touched models' figures, now that the batch's rows
// are in, make plausible: one statement for all of them.
bool add_releases(Store* st, DbConnection* c, const std::set<ModelId>& touched,
                  std::vector<DbWrite>* writes) {
  std::vector<int64_t> released;
  for (const ModelId& m : touched) {
    ModelPeers* model = &st->models[m].peers;
    if (held_needs_reload(*model) && !read_held(st, c, m, model)) return false;
    for (int64_t id : release_plausible(model, ceiling_of(st, m.second))) released.push_back(id);
  }
  if (released.empty()) return true;
  DbWrite w;
  std::string sql = "UPDATE results SET held = 0, held_reason = '' WHERE id IN (";
  for (int64_t id : released) {
    sql += w.params.items.empty() ? "?" : ", ?";
    w.params.integer(id);
  }
  sql += ")";
  w.sql = with_placeholders(*st->backend, sql);
  writes->push_back(std::move(w));
  return true;
}

Attempt failure(const Store* st, DbConnection* c, Attempt otherwise) {
  if (st->backend->lost(*c)) return Attempt::link_lost;
  st->backend->rollback(c);
  return otherwise;
}

Attempt attempt_batch(Store* st, const std::vector<PendingInsert*>& batch,
                      std::vector<Planned>* plan, std::set<ModelId>* touched) {
  const StoreBackend& b = *st->backend;
  DbConnection* c = &st->writer;
  std::set<std::string> distinct;
  for (const PendingInsert* p : batch) distinct.insert(replay_key(*p->result));
  DbCursor replays;
  ReplayBook book;
  const bool begun = b.begin_batch(c, std::vector<std::string>(distinct.begin(), distinct.end()),
                                   replay_check(b, batch), &replays);
  if (!read_replays(b, &replays, &book) || !begun ||
      !plan_batch(st, c, batch, std::move(book), plan, touched))
    return failure(st, c, Attempt::refused);
  std::vector<DbWrite> writes;
  add_inserts(st, *plan, &writes);
  const int inserts = static_cast<int>(writes.size());
  if (!add_releases(st, c, *touched, &writes)) return failure(st, c, Attempt::refused);
  int failed = -1;
  switch (b.commit_batch(c, writes, &failed)) {
    case CommitOutcome::committed:
      return Attempt::committed;
    case CommitOutcome::refused:
      return failed >= 0 && failed < inserts ? Attempt::row_failed : Attempt::refused;
    case CommitOutcome::unknown:
      break;
  }
  return Attempt::unknown;
}

// After a lost COMMIT reply, on a fresh connection: whether the batch's
// rows are there. The old session is ended first, so the answer is final.
// `*found` is false when it could not be told.
bool committed_after_all(Store* st, int old_session, const std::vector<Planned>& plan,
                         bool* found) {
  const StoreBackend& b = *st->backend;
  DbConnection* c = &st->writer;
  *found = false;
  reconnect(st, c);
  if (b.lost(*c) || !b.end_session(c, old_session)) return false;
  std::string sql = "SELECT count(*) FROM results WHERE id IN (";
  DbParams params;
  for (const Planned& p : plan) {
    if (p.code != StoreCode::ok) continue;
    sql += params.items.empty() ? "?" : ", ?";
    params.integer(static_cast<int64_t>(p.item->result->id));
  }
  sql += ")";
  // Nothing to store (all replays): the answers hold either way.
  if (params.items.empty()) {
    *found = true;
    return true;
  }
  int64_t count = -1;
  if (!query_rows(b, c, StoreSql::count, with_placeholders(b, sql), params,
                  [&](const DbCursor& cur) { count = b.integer(cur, 0); }))
    return false;
  *found = true;
  return count > 0;
}

void answer(const std::vector<Planned>& plan) {
  for (const Planned& p : plan) p.item->status = {p.code, {}};
}

void fail_all(const std::vector<PendingInsert*>& batch, const StoreStatus& failure) {
  for (PendingInsert* p : batch) p->status = failure;
}

// What an attempt that did not commit taught the writer is wrong.
void forget(Store* st, const std::set<ModelId>& touched) {
  for (const ModelId& m : touched) st->models.erase(m);
}

void run_batch(Store* st, const std::vector<PendingInsert*>& batch, bool may_split) {
  // Twice at most: a link that broke before COMMIT, or a COMMIT that is
  // known not to have been applied, lets the batch run once more.
  for (int round = 0; round < 2; ++round) {
    std::vector<Planned> plan;
    std::set<ModelId> touched;
    st->writer.cause.clear();
    if (st->backend->lost(st->writer)) reconnect(st, &st->writer);
    const int session = st->backend->session_id(st->writer);
    const Attempt a = attempt_batch(st, batch, &plan, &touched);
    if (a == Attempt::committed) return answer(plan);
    forget(st, touched);
    if (a == Attempt::refused) return fail_all(batch, failure_of(st->writer));
    if (a == Attempt::row_failed) {
      // Some row's INSERT failed: each runs alone, and only the faulty
      // one fails.
      if (!may_split || batch.size() == 1) return fail_all(batch, failure_of(st->writer));
      for (PendingInsert* p : batch) run_batch(st, {p}, false);
      return;
    }
    if (a == Attempt::unknown) {
      bool found = false;
      const bool committed = committed_after_all(st, session, plan, &found);
      if (!found) {
        StoreStatus unknown = failure_of(st->writer);
        unknown.cause = "COMMIT's reply was lost and its outcome cannot be told: " + unknown.cause;
        return fail_all(batch, unknown);
      }
      if (committed) return answer(plan);
    }
  }
  fail_all(batch, failure_of(st->writer));
}

void prune_change_log(Store* st) {
  DbParams p;
  p.integer(kChangeLogKeep);
  const std::unique_lock<std::mutex> turn = take_write_turn(st);
  DbConnection* c = &st->writer;
  c->cause.clear();
  if (st->backend->lost(*c)) reconnect(st, c);
  if (!run_write(*st->backend, c, StoreSql::prune_changes, sql_of(st, StoreSql::prune_changes), p))
    log_line(LogLevel::warning, "pruning the pages' change log failed: " + failure_of(*c).cause);
}

void forget_idle_models(Store* st) {
  if (st->models.size() > kMaxModels) {
    st->models.clear();
    return;
  }
  const int64_t now = now_ms();
  for (auto it = st->models.begin(); it != st->models.end();)
    it = now - it->second.used_ms > kModelIdleMs ? st->models.erase(it) : std::next(it);
}

}  // namespace

void write_batch(Store* st, const std::vector<PendingInsert*>& batch) {
  const std::unique_lock<std::mutex> turn = take_write_turn(st);
  run_batch(st, batch, true);
}

void housekeep(Store* st) {
  prune_change_log(st);
  forget_idle_models(st);
}
