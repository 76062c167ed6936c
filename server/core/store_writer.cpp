// The writer's batches: one transaction for every insert queued meanwhile,
// with a fixed number of statements however many rows it holds (the
// replay checks, the rows, their recent uploads, the releases, the
// figures' changes summed over the batch), the upload rules judged in
// memory, and an outcome that matches what the database holds whatever
// went wrong on the way.

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "digest.h"
#include "result_id.h"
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
// A batch whose ids another writer took meanwhile runs again with new
// ones, this many times at most before its rows run alone: with 21 random
// bits a millisecond, a second collision in a row is already rare.
constexpr int kIdRounds = 8;

using ModelId = std::pair<std::string, std::string>;  // model key, version

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ModelId model_of(const NewResult& r) { return {r.model_key, r.submission.sarvolin_version}; }

// What one attempt at a batch came to: committed; a row's id was taken;
// a row's own INSERT failed otherwise; another statement failed, or
// COMMIT was refused (the database's own trouble: a lock held too long, a
// full disk); the link broke before COMMIT; or COMMIT was sent and its
// reply lost.
enum class Attempt { committed, id_taken, row_failed, refused, link_lost, unknown };

struct Planned {
  PendingInsert* item = nullptr;
  StoreCode code = StoreCode::failed;
  uint64_t id = 0;  // the row's, when stored; a duplicate's earlier upload's
  std::string sealed_token;  // a duplicate's earlier upload's
  int replays = -1;          // a duplicate of the batch's own row at this place
  HoldVerdict verdict;
};

// What an attempt writes beyond its rows, and what it changed.
struct BatchFigures {
  FigureDelta delta;
  std::set<ModelId> touched;
};

// A new time-ordered id for a row received at `received_ms`, none of
// `taken`; false when no randomness could be had.
bool new_id(int64_t received_ms, const std::set<uint64_t>& taken, uint64_t* id) {
  for (;;) {
    uint64_t random = 0;
    if (!random_u64(&random)) return false;
    *id = time_ordered_id(received_ms, random);
    if (taken.count(*id) == 0) return true;
  }
}

// The ids asked for by rows of `plan` that stored rows hold already.
bool stored_ids(const Store* st, DbConnection* c, const std::vector<Planned>& plan,
                std::set<uint64_t>* out) {
  const StoreBackend& b = *st->backend;
  std::vector<int64_t> asked;
  for (const Planned& p : plan)
    if (p.code == StoreCode::ok && p.item->result->id != 0)
      asked.push_back(static_cast<int64_t>(p.item->result->id));
  if (asked.empty()) return true;
  const DbWrite q = ids_in_results(b, "id", asked);
  return query_rows(b, c, StoreSql::count, q.sql, q.params, [&](const DbCursor& cur) {
    out->insert(static_cast<uint64_t>(b.integer(cur, 0)));
  });
}

// Each stored row's id: the one asked for, unless a stored row or an
// earlier row of the batch has it; else a new one. `retry`: an earlier
// attempt found an id taken, which a stored row asked for may be (they are
// looked up) or one of the new ones (they are all drawn again).
bool choose_ids(const Store* st, DbConnection* c, bool retry, std::vector<Planned>* plan) {
  std::set<uint64_t> taken;
  if (retry && !stored_ids(st, c, *plan, &taken)) return false;
  for (Planned& p : *plan) {
    if (p.code != StoreCode::ok) continue;
    const NewResult& r = *p.item->result;
    if (r.id != 0 && taken.count(r.id) == 0) {
      p.id = r.id;
    } else if (!new_id(r.received_ms, taken, &p.id)) {
      c->cause = "no randomness for new ids";
      return false;
    }
    taken.insert(p.id);
  }
  return true;
}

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
        row.submission.cpu = b.bytes(cur, 5);
        row.submission.operating_system = b.bytes(cur, 6);
        row.submission.compiler = b.bytes(cur, 7);
        row.submission.memory_mb = b.integer(cur, 8);
        row.submission.sarvolin_version = m.second;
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
  p.integer(static_cast<int64_t>(GroupKind::model_threads));
  p.integer(kCeilingMinResults);
  std::vector<ThreadGroupMedian> groups;
  const bool ok =
      query_rows(b, c, StoreSql::ceilings, sql_of(st, StoreSql::ceilings), p,
                 [&](const DbCursor& cur) {
                   groups.push_back({b.bytes(cur, 0), b.bytes(cur, 1), b.integer(cur, 2),
                                     b.real(cur, 3), kCeilingMinResults});
                 });
  if (!ok) return false;
  st->ceilings = version_ceilings(groups);
  st->ceilings_loaded_ms = now;
  return true;
}

const VersionCeiling& ceiling_of(const Store* st, const std::string& version) {
  return ceiling_for(st->ceilings, version);
}


bool read_replays(const StoreBackend& b, DbCursor* rows, ReplayBook* book) {
  while (b.next(rows))
    note_arrival(book, replay_key(b.bytes(*rows, 0), b.bytes(*rows, 1)),
                 {b.integer(*rows, 2), static_cast<uint64_t>(b.integer(*rows, 3)),
                  b.bytes(*rows, 4), -1});
  const bool ok = !rows->failed;
  b.finish(rows);
  return ok;
}

// Judges each insert in arrival order: rows of one batch are each other's
// peers and each other's replays.
bool plan_batch(Store* st, DbConnection* c, const std::vector<PendingInsert*>& batch,
                ReplayBook book, bool fresh_ids, std::vector<Planned>* plan, BatchFigures* f) {
  if (!load_ceilings(st, c)) return false;
  for (PendingInsert* p : batch) {
    Planned item;
    item.item = p;
    const NewResult& r = *p->result;
    if (const Arrival* earlier = replay_of(book, r, p->replay_window_ms)) {
      item.code = StoreCode::duplicate;
      item.id = earlier->id;
      item.sealed_token = earlier->sealed_token;
      item.replays = earlier->in_batch;
    } else {
      item.code = StoreCode::ok;
      note_arrival(&book, replay_key(r),
                   {r.received_ms, 0, r.sealed_token, static_cast<int>(plan->size())});
    }
    plan->push_back(item);
  }
  if (!choose_ids(st, c, fresh_ids, plan)) return false;
  for (Planned& item : *plan)
    if (item.replays >= 0) item.id = (*plan)[static_cast<std::size_t>(item.replays)].id;
  for (Planned& item : *plan) {
    if (item.code != StoreCode::ok) continue;
    const NewResult& r = *item.item->result;
    const ModelId m = model_of(r);
    f->touched.insert(m);
    ModelPeers* model = model_entry(st, c, m);
    if (model == nullptr) return false;
    item.verdict = judge_against(r.submission, current_figures(model),
                                 ceiling_of(st, m.second));
    const int64_t id = static_cast<int64_t>(item.id);
    if (item.verdict.held)
      add_held(model, {id, r.received_ms, r.submission});
    else
      add_shown(model, {r.received_ms, id, r.submission.score});
    add_row(&f->delta, figure_row(id, m.first, r.submission), item.verdict.held);
  }
  return true;
}

// Rows as statements of up to the backend's rows each, `fill` adding
// one row's values.
template <typename Fill>
void add_row_writes(const Store* st, StoreSql one, const std::vector<const Planned*>& rows,
                    Fill fill, std::vector<DbWrite>* writes) {
  const std::size_t per = static_cast<std::size_t>(st->backend->rows_per_insert);
  for (std::size_t first = 0, n = 0; first < rows.size(); first += n) {
    n = next_write_rows(rows.size() - first, per);
    DbWrite w = rows_write(st, one, n);
    for (std::size_t i = first; i < first + n; ++i) fill(*rows[i], &w.params);
    writes->push_back(std::move(w));
  }
}

// The batch's rows under their planned ids; then those of them the replay
// check should find (an upload without an address hash is nobody's replay).
void add_inserts(const Store* st, const std::vector<Planned>& plan, std::vector<DbWrite>* writes) {
  std::vector<const Planned*> rows, recent;
  for (const Planned& p : plan) {
    if (p.code != StoreCode::ok) continue;
    rows.push_back(&p);
    if (!p.item->result->address_hash.empty()) recent.push_back(&p);
  }
  add_row_writes(st, StoreSql::insert_one, rows, [](const Planned& p, DbParams* params) {
    NewResult row = *p.item->result;
    row.id = p.id;
    add_insert_params(params, row, p.verdict);
  }, writes);
  add_row_writes(st, StoreSql::recent_one, recent, [](const Planned& p, DbParams* params) {
    const NewResult& r = *p.item->result;
    params->text(r.address_hash);
    params->text(r.body_digest);
    params->integer(r.received_ms);
    params->integer(static_cast<int64_t>(p.id));
    params->text(r.sealed_token);
  }, writes);
}

// Which of `ids` are still held by the rule in this transaction: the
// writer's list of a model's held rows is read now and then, and meanwhile
// a removal, the operator or another server's writer may have changed them;
// releasing such a row again would count it twice in the figures.
bool still_held(const Store* st, DbConnection* c, const std::vector<int64_t>& ids,
                std::set<int64_t>* out) {
  const StoreBackend& b = *st->backend;
  if (ids.empty()) return true;
  const DbWrite q = ids_in_results(b, "id, held", ids);
  return query_rows(b, c, StoreSql::count, q.sql, q.params, [&](const DbCursor& cur) {
    if (b.integer(cur, 1) == kHeldByRule) out->insert(b.integer(cur, 0));
  });
}

// Held rows that the touched models' figures, now that the batch's rows
// are in, make plausible: one statement for all of them, and their place
// in the figures.
bool add_releases(Store* st, DbConnection* c, BatchFigures* f, std::vector<DbWrite>* writes) {
  std::vector<std::pair<ModelId, HeldRow>> plausible;
  std::vector<int64_t> ids;
  for (const ModelId& m : f->touched) {
    ModelPeers* model = &st->models[m].peers;
    if (held_needs_reload(*model) && !read_held(st, c, m, model)) return false;
    for (HeldRow& row : release_plausible(model, ceiling_of(st, m.second))) {
      ids.push_back(row.id);
      plausible.emplace_back(m, std::move(row));
    }
  }
  std::set<int64_t> held;
  if (!still_held(st, c, ids, &held)) return false;
  std::vector<int64_t> released;
  for (const auto& [m, row] : plausible) {
    if (held.count(row.id) == 0) continue;
    released.push_back(row.id);
    release_row(&f->delta, figure_row(row.id, m.first, row.submission));
  }
  if (released.empty()) return true;
  writes->push_back(release_write(*st->backend, released));
  return true;
}

Attempt failure(const Store* st, DbConnection* c, Attempt otherwise) {
  if (st->backend->lost(*c)) return Attempt::link_lost;
  st->backend->rollback(c);
  return otherwise;
}

Attempt attempt_batch(Store* st, const std::vector<PendingInsert*>& batch, bool fresh_ids,
                      std::vector<Planned>* plan, BatchFigures* f) {
  const StoreBackend& b = *st->backend;
  DbConnection* c = &st->writer;
  std::set<std::string> distinct;
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const PendingInsert* p : batch) {
    distinct.insert(replay_key(*p->result));
    bodies.emplace_back(p->result->address_hash, p->result->body_digest);
  }
  DbCursor replays;
  ReplayBook book;
  const bool begun = b.begin_batch(c, std::vector<std::string>(distinct.begin(), distinct.end()),
                                   replay_check(b, bodies), &replays);
  if (!read_replays(b, &replays, &book) || !begun ||
      !plan_batch(st, c, batch, std::move(book), fresh_ids, plan, f))
    return failure(st, c, Attempt::refused);
  std::vector<DbWrite> writes;
  add_inserts(st, *plan, &writes);
  const int rows = static_cast<int>(writes.size());
  if (!add_releases(st, c, f, &writes)) return failure(st, c, Attempt::refused);
  add_figure_writes(st, f->delta, &writes);
  int failed = -1;
  switch (b.commit_batch(c, writes, &failed)) {
    case CommitOutcome::committed:
      return Attempt::committed;
    case CommitOutcome::refused:
      if (failed < 0 || failed >= rows) return Attempt::refused;
      return c->id_taken ? Attempt::id_taken : Attempt::row_failed;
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
  c->deadline = std::chrono::steady_clock::now() + kCheckBudget;
  if (b.lost(*c) || !b.end_session(c, old_session)) return false;
  std::vector<int64_t> ids;
  for (const Planned& p : plan)
    if (p.code == StoreCode::ok) ids.push_back(static_cast<int64_t>(p.id));
  // Nothing to store (all replays): the answers hold either way.
  if (ids.empty()) {
    *found = true;
    return true;
  }
  const DbWrite q = ids_in_results(b, "count(*)", ids);
  int64_t count = -1;
  if (!query_rows(b, c, StoreSql::count, q.sql, q.params,
                  [&](const DbCursor& cur) { count = b.integer(cur, 0); }))
    return false;
  *found = true;
  return count > 0;
}

// Every item's answer, and the figures' refresher told what changed.
void answer(Store* st, const std::vector<Planned>& plan, const BatchFigures& f) {
  for (const Planned& p : plan) p.item->status = {p.code, {}, p.id, p.sealed_token};
  for (const Planned& p : plan)
    if (p.code == StoreCode::ok) st->newest_ms = std::max(st->newest_ms, p.item->result->received_ms);
  note_changed(st, changed_groups(f.delta));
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
  // known not to have been applied, lets the batch run once more. A taken
  // id lets it run again with new ids, kIdRounds times.
  int id_rounds = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<Planned> plan;
    BatchFigures figures;
    st->writer.cause.clear();
    st->writer.id_taken = false;
    if (st->backend->lost(st->writer)) reconnect(st, &st->writer);
    const int session = st->backend->session_id(st->writer);
    Attempt a = attempt_batch(st, batch, id_rounds > 0, &plan, &figures);
    if (a == Attempt::committed) return answer(st, plan, figures);
    forget(st, figures.touched);
    if (a == Attempt::id_taken && ++id_rounds < kIdRounds) {
      --round;
      continue;
    }
    if (a == Attempt::id_taken) a = Attempt::row_failed;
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
        unknown.code = StoreCode::unknown;
        unknown.cause = "COMMIT's reply was lost and its outcome cannot be told: " + unknown.cause;
        return fail_all(batch, unknown);
      }
      if (committed) return answer(st, plan, figures);
    }
  }
  fail_all(batch, failure_of(st->writer));
}

// The pages' change log beyond its newest entries, and the recent uploads
// older than any replay window asked for (twice over: a row that arrives
// a little late still finds its earlier copy).
void prune_logs(Store* st) {
  DbParams keep;
  keep.integer(kChangeLogKeep);
  DbParams recent;
  recent.integer(st->newest_ms - st->replay_keep_ms);
  const std::unique_lock<std::mutex> turn = take_write_turn(st);
  DbConnection* c = &st->writer;
  c->cause.clear();
  c->deadline = std::chrono::steady_clock::now() + kCallBudget;
  if (st->backend->lost(*c)) reconnect(st, c);
  if (!run_write(*st->backend, c, StoreSql::prune_changes, sql_of(st, StoreSql::prune_changes),
                 keep))
    log_line(LogLevel::warning, "pruning the pages' change log failed: " + failure_of(*c).cause);
  if (st->newest_ms > 0 &&
      !run_write(*st->backend, c, StoreSql::forget_recent, sql_of(st, StoreSql::forget_recent),
                 recent))
    log_line(LogLevel::warning, "pruning the recent uploads failed: " + failure_of(*c).cause);
  DbParams removals;
  removals.integer(wall_ms() - kTombstoneKeepMs);
  if (!run_write(*st->backend, c, StoreSql::tombstone_prune, sql_of(st, StoreSql::tombstone_prune),
                 removals))
    log_line(LogLevel::warning, "pruning the removals remembered failed: " + failure_of(*c).cause);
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

DbWrite replay_check(const StoreBackend& b,
                     const std::vector<std::pair<std::string, std::string>>& bodies) {
  const std::set<std::pair<std::string, std::string>> keys(bodies.begin(), bodies.end());
  DbWrite w;
  std::string sql = "WITH k(a, d) AS (VALUES ";
  for (const auto& [address, body] : keys) {
    sql += w.params.items.empty() ? "(?, ?)" : ", (?, ?)";
    w.params.text(address);
    w.params.text(body);
  }
  // Every stored copy (a body is stored again only once its window has
  // passed, so there are few): the book keeps the latest.
  sql +=
      ") SELECT r.address_hash, r.body_digest, r.received_ms, r.result_id, r.sealed_token"
      " FROM k, recent_uploads AS r WHERE r.address_hash = k.a AND r.body_digest = k.d";
  w.sql = with_placeholders(b, sql);
  return w;
}

namespace {

// `head` and a list of `ids` as its parameters, closed.
DbWrite with_id_list(const StoreBackend& b, std::string sql, const std::vector<int64_t>& ids) {
  DbWrite w;
  for (int64_t id : ids) {
    sql += w.params.items.empty() ? "?" : ", ?";
    w.params.integer(id);
  }
  w.sql = with_placeholders(b, sql + ")");
  return w;
}

}  // namespace

DbWrite release_write(const StoreBackend& b, const std::vector<int64_t>& ids) {
  return with_id_list(b, "UPDATE results SET held = 0, held_reason = '' WHERE id IN (", ids);
}

DbWrite ids_in_results(const StoreBackend& b, const char* columns,
                       const std::vector<int64_t>& ids) {
  return with_id_list(b, std::string("SELECT ") + columns + " FROM results WHERE id IN (", ids);
}

void write_batch(Store* st, const std::vector<PendingInsert*>& batch) {
  for (const PendingInsert* p : batch)
    st->replay_keep_ms = std::max(st->replay_keep_ms, 2 * p->replay_window_ms);
  const std::unique_lock<std::mutex> turn = take_write_turn(st);
  st->writer.deadline = std::chrono::steady_clock::now() + kCallBudget;
  run_batch(st, batch, true);
}

void housekeep(Store* st) {
  prune_logs(st);
  forget_idle_models(st);
}
