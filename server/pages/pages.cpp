// The pages' entry points: each page read from the store, and the summary
// kept current from the change log, which moves the pages' generation.
#include "pages.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "html.h"
#include "log.h"
#include "site_files.h"
#include "source.h"
#include "text.h"
#include "views.h"

namespace {

// More pending changes than this and a fresh full load is quicker than
// fetching the results one by one.
constexpr std::size_t kMaxIncrementalChanges = 5000;
// Where commits may become visible out of seq order, entries this far below
// the newest seq seen are read again (and skipped when already applied).
constexpr int64_t kReorderWindow = 1024;
// Changes made elsewhere (another server on the same database, the seed
// tool, an operator's SQL) show within this time; the change log is not
// read more often, so page requests do not queue on the read connection.
// Writes this program notes (pages_note_write) are read at once instead.
constexpr std::chrono::milliseconds kPollInterval{250};

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t one_interval_from_now_ns() {
  return now_ns() + std::chrono::nanoseconds(kPollInterval).count();
}

}  // namespace

struct Pages {
  OpenStore db;
  const SourceOps* ops = nullptr;
  Source* source = nullptr;
  std::mutex source_lock;        // one statement at a time on the connection
  std::shared_mutex cache_lock;  // refreshes of the summary take it
  Cache cache;
  int64_t last_seq = 0;
  std::set<int64_t> applied;  // seqs applied inside the reorder window
  std::atomic<uint64_t> writes_noted{0};
  std::atomic<uint64_t> writes_read{0};  // writes_noted as it was before the last read
  std::atomic<uint64_t> generation{0};   // pages_generation
  std::atomic<int64_t> next_poll_ns{0};
  // For pages_figures: the cache's counts as of its last change, when the
  // change log was last read whole, and when the oldest noted write not yet
  // read was noted (0: none waits).
  std::atomic<int64_t> shown{0};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> read_ns{0};
  std::atomic<int64_t> first_unread_ns{0};
  // The last read of the change log failed: page requests stop waiting for
  // the source, and one poll at a time tries again until a read succeeds.
  std::atomic<bool> source_failing{false};
};

namespace {

// The figures of a cache just changed. REQUIRES: cache_lock is held.
void count_results(Pages* pages) {
  int64_t held = 0;
  for (const auto& [version, count] : pages->cache.version_held) held += static_cast<int64_t>(count);
  pages->held = held;
  pages->shown = static_cast<int64_t>(pages->cache.slot_of.size()) - held;
}

// Runs `call` on the source. When it fails because the connection is gone
// (a database restart or a cut link: the connection still looks open until
// it is used), a new connection is opened and `call` runs once more; false
// if that fails too. REQUIRES: source_lock is held, or the pages are not
// yet shared.
template <typename Call>
bool on_source(Pages* pages, Call call) {
  if (call()) return true;
  if (!pages->ops->lost(pages->source)) return false;
  return pages->ops->reconnect(pages->source) && call();
}

bool full_load(Pages* pages, std::string* error) {
  Cache fresh;
  int64_t last_seq = 0;
  std::vector<int64_t> recent;
  const bool loaded = on_source(pages, [&] {
    fresh = Cache{};
    recent.clear();
    error->clear();
    return pages->ops->load_all(pages->source, &fresh, kReorderWindow, &last_seq, &recent, error);
  });
  if (!loaded) return false;
  cache_end_bulk(&fresh);
  std::unique_lock lock(pages->cache_lock);
  pages->cache = std::move(fresh);
  pages->last_seq = last_seq;
  pages->applied = std::set<int64_t>(recent.begin(), recent.end());
  count_results(pages);
  pages->generation.fetch_add(1);
  return true;
}

// Applies the change log's new entries; false with the cause in `error`
// when a read failed, which leaves the cache as it was. REQUIRES:
// source_lock is held.
bool refresh(Pages* pages, std::string* error) {
  int64_t after = pages->last_seq;
  if (!pages->ops->ordered_commits) after = std::max<int64_t>(0, after - kReorderWindow);
  std::vector<Change> changes;
  if (!on_source(pages, [&] {
        return pages->ops->changes(pages->source, after, kMaxIncrementalChanges + 1, &changes,
                                   error);
      }))
    return false;
  std::erase_if(changes, [&](const Change& c) { return pages->applied.count(c.seq) != 0; });
  if (changes.empty()) return true;
  if (changes.size() > kMaxIncrementalChanges) return full_load(pages, error);
  std::vector<std::pair<bool, StoredResult>> fetched;
  for (const Change& change : changes) {
    StoredResult row;
    bool found = false;
    if (!on_source(pages, [&] {
          return pages->ops->fetch(pages->source, change.id, &row, &found, error);
        }))
      return false;
    if (!found) row.id = change.id;
    fetched.emplace_back(found, std::move(row));
  }
  std::unique_lock lock(pages->cache_lock);
  for (auto& [found, row] : fetched) {
    if (found) {
      cache_put(&pages->cache, row);
    } else {
      cache_remove(&pages->cache, row.id);
    }
  }
  cache_refresh_groups(&pages->cache);
  count_results(pages);
  pages->generation.fetch_add(1);
  for (const Change& change : changes) {
    pages->last_seq = std::max(pages->last_seq, change.seq);
    if (!pages->ops->ordered_commits) pages->applied.insert(change.seq);
  }
  while (!pages->applied.empty() && *pages->applied.begin() < pages->last_seq - kReorderWindow) {
    pages->applied.erase(pages->applied.begin());
  }
  return true;
}

// Reads the change log. The writes noted before it count as read only when
// the read succeeded. The first failure of a run is logged with its cause,
// and the read that works again; the polls between them are not.
// REQUIRES: source_lock is held.
void read_changes(Pages* pages) {
  uint64_t noted = pages->writes_noted.load();
  const int64_t started_ns = now_ns();
  pages->next_poll_ns = one_interval_from_now_ns();
  std::string error;
  const bool read = refresh(pages, &error);
  if (read) {
    pages->writes_read = noted;
    pages->read_ns = started_ns;
    // Cleared first, then set again if a write was noted during the read:
    // a note that comes after the check finds it clear and sets it itself.
    pages->first_unread_ns = 0;
    if (pages->writes_noted.load() != noted) pages->first_unread_ns = started_ns;
  }
  if (!read && !pages->source_failing.load())
    log_line(LogLevel::error, "reading the results for the pages failed: " + error);
  if (read && pages->source_failing.load())
    log_line(LogLevel::notice, "reading the results for the pages works again");
  pages->source_failing = !read;
}

// A noted write not yet read, and reads are not failing.
bool must_read_now(const Pages* pages) {
  return pages->writes_noted.load() != pages->writes_read.load() && !pages->source_failing.load();
}

// A write this program noted is read before the page is made, waiting for
// a read already under way, so an uploader who opens the new result's page
// finds it. Otherwise, and while reads fail (no request then waits for the
// source, whose every attempt may take up to the connect timeout; the
// cache keeps being served as it is), one request reads the log once the
// poll interval has passed and the others use the cache as it is.
void keep_current(Pages* pages) {
  if (must_read_now(pages)) {
    std::lock_guard source_guard(pages->source_lock);
    if (must_read_now(pages)) read_changes(pages);
    return;
  }
  if (now_ns() < pages->next_poll_ns.load()) return;
  std::unique_lock source_guard(pages->source_lock, std::try_to_lock);
  if (!source_guard.owns_lock() || now_ns() < pages->next_poll_ns.load()) return;
  read_changes(pages);
}

}  // namespace

Pages* open_pages(const std::string& database_target, const OpenStore& db, std::string* error) {
  auto* pages = new Pages;
  pages->db = db;
  pages->ops = source_for(database_target);
  pages->source = pages->ops->open(database_target, error);
  if (pages->source == nullptr || !full_load(pages, error)) {
    close_pages(pages);
    return nullptr;
  }
  pages->next_poll_ns = one_interval_from_now_ns();
  pages->read_ns = now_ns();
  return pages;
}

void close_pages(Pages* pages) {
  if (pages == nullptr) return;
  if (pages->source != nullptr) pages->ops->close(pages->source);
  delete pages;
}

namespace {

PieceStep board_piece(BoardExport* ex, std::string* out) {
  return board_export_piece(ex, kPieceBytes, out) ? PieceStep::more : PieceStep::last;
}

// A model's export reads the store afresh for each piece, going on after
// the last row it gave.
struct ModelStream {
  OpenStore db;
  ModelExport ex;
};

PieceStep model_piece(ModelStream* stream, std::string* out) {
  return model_export_piece(stream->db, &stream->ex, kPieceBytes, out);
}

}  // namespace

PageAnswer serve_leaderboard(Pages* pages, const PageRequest& request) {
  // The leaderboard reads the store; the summary the other pages and the
  // operator's figures read still follows the change log from here too.
  keep_current(pages);
  auto ex = std::make_unique<BoardExport>();
  PageAnswer refusal;
  switch (board_request(pages->db, request.raw_query, ex.get(), &refusal)) {
    case PageAsk::page: return leaderboard_page(pages->db, request.raw_query);
    case PageAsk::refused: return refusal;
    case PageAsk::export_csv: break;
  }
  return csv_answer_in_pieces("leaderboard.csv",
                              body_pieces<BoardExport, board_piece>(std::move(ex)));
}

PageAnswer serve_compare(Pages* pages, const PageRequest& request) {
  keep_current(pages);
  return compare_page(pages->db, request.raw_query);
}

PageAnswer serve_held(Pages* pages, const PageRequest& request) {
  keep_current(pages);
  return held_page(pages->db, request.raw_query);
}

PageAnswer serve_model(Pages* pages, const PageRequest& request) {
  keep_current(pages);
  auto stream = std::make_unique<ModelStream>();
  stream->db = pages->db;
  PageAnswer refusal;
  switch (model_request(pages->db, request.subject, request.raw_query, &stream->ex, &refusal)) {
    case PageAsk::page: return model_page(pages->db, request.subject, request.raw_query);
    case PageAsk::refused: return refusal;
    case PageAsk::export_csv: break;
  }
  return csv_answer_in_pieces("model.csv", body_pieces<ModelStream, model_piece>(std::move(stream)));
}

PageAnswer serve_result(Pages* pages, const PageRequest& request) {
  keep_current(pages);
  return result_page(pages->db, request.subject, request.raw_query);
}

PageAnswer serve_removal_confirm(Pages* pages, const PageRequest& request) {
  Query fields;
  QueryFault fault;
  if (!read_query(request.raw_query, &fields, &fault))
    return bad_parameter_page(fault.name, query_fault_rule(fault.error));
  // A missing token is the confirmation's to explain.
  const std::string* given = query_value(fields, "token");
  const std::string token = given != nullptr ? *given : std::string();
  return removal_confirm(pages->db, request.subject, token);
}

PageAnswer serve_style_sheet(Pages*, const PageRequest&) { return unhashed_style_sheet(); }

PageAnswer removal_outcome_page(std::string_view id_form, bool removed) {
  return removal_outcome(id_form, removed);
}

PageAnswer removal_failed_page(std::string_view id_form) { return removal_failed(id_form); }

void pages_keep_current(Pages* pages) { keep_current(pages); }

// Counted first, then timed: read_changes relies on that order.
void pages_note_write(Pages* pages) {
  pages->generation.fetch_add(1);
  pages->writes_noted.fetch_add(1);
  int64_t none = 0;
  pages->first_unread_ns.compare_exchange_strong(none, now_ns());
}

uint64_t pages_generation(const Pages* pages) { return pages->generation.load(); }

PagesFigures pages_figures(const Pages* pages) {
  constexpr double kNsPerSecond = 1e9;
  const int64_t now = now_ns();
  PagesFigures f;
  f.shown = pages->shown.load();
  f.held = pages->held.load();
  const int64_t unread = pages->first_unread_ns.load();
  f.behind_seconds = unread == 0 ? 0 : static_cast<double>(now - unread) / kNsPerSecond;
  f.read_age_seconds = static_cast<double>(now - pages->read_ns.load()) / kNsPerSecond;
  f.reads_failing = pages->source_failing.load();
  return f;
}
