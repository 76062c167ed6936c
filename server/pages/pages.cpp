// The pages' entry points, each read from the store, and the watch on the
// store's change log that moves the pages' generation.
#include "pages.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "html.h"
#include "log.h"
#include "site_files.h"
#include "text.h"
#include "views.h"

namespace {

// Changes made elsewhere (another server on the same database, the seed
// tool, an operator's SQL) move the generation within this time; the log
// is not read more often, so page requests do not queue on it. Writes this
// program notes (pages_note_write) move it at once, and the next request
// reads the log for the figures.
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
  std::mutex poll_lock;  // one read of the change log at a time
  int64_t mark = -1;     // the change log's newest entry at the last read
  std::atomic<uint64_t> generation{0};  // pages_generation
  std::atomic<int64_t> next_poll_ns{0};
  // For pages_figures: the version totals as of the last read that saw the
  // log move, and when the log was last read.
  std::atomic<int64_t> shown{0};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> read_ns{0};
  // The last read failed: it is logged once, and the one that works again.
  std::atomic<bool> reads_failing{false};
};

namespace {

StoreStatus count_results(Pages* pages) {
  std::vector<VersionTotals> versions;
  const StoreStatus status = pages->db.ops->versions(pages->db.store, &versions);
  if (status.code != StoreCode::ok) return status;
  int64_t shown = 0;
  int64_t held = 0;
  for (const VersionTotals& v : versions) {
    shown += v.counted;
    held += v.held;
  }
  pages->shown = shown;
  pages->held = held;
  return status;
}

// Reads the change log's newest entry; when it moved, the generation moves
// and the totals are read again. REQUIRES: poll_lock is held.
StoreStatus read_mark(Pages* pages) {
  int64_t mark = 0;
  StoreStatus status = pages->db.ops->change_mark(pages->db.store, &mark);
  if (status.code == StoreCode::ok && mark != pages->mark) {
    status = count_results(pages);
    if (status.code == StoreCode::ok) {
      pages->mark = mark;
      pages->generation.fetch_add(1);
    }
  }
  return status;
}

// REQUIRES: poll_lock is held.
void poll(Pages* pages) {
  const int64_t started_ns = now_ns();
  pages->next_poll_ns = one_interval_from_now_ns();
  const StoreStatus status = read_mark(pages);
  const bool read = status.code == StoreCode::ok;
  if (read) pages->read_ns = started_ns;
  if (!read && !pages->reads_failing.load())
    log_line(LogLevel::error, "reading the store's change log failed: " + status.cause);
  if (read && pages->reads_failing.load())
    log_line(LogLevel::notice, "reading the store's change log works again");
  pages->reads_failing = !read;
}

}  // namespace

Pages* open_pages(const OpenStore& db, std::string* error) {
  auto* pages = new Pages;
  pages->db = db;
  const StoreStatus status = read_mark(pages);
  if (status.code != StoreCode::ok) {
    *error = status.cause;
    delete pages;
    return nullptr;
  }
  pages->next_poll_ns = one_interval_from_now_ns();
  pages->read_ns = now_ns();
  return pages;
}

void close_pages(Pages* pages) { delete pages; }

namespace {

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
  return leaderboard_page(pages->db, request.raw_query);
}

PageAnswer serve_compare(Pages* pages, const PageRequest& request) {
  return compare_page(pages->db, request.raw_query);
}

PageAnswer serve_held(Pages* pages, const PageRequest& request) {
  return held_page(pages->db, request.raw_query);
}

PageAnswer serve_model(Pages* pages, const PageRequest& request) {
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

// One caller reads the log once the poll interval has passed; the others
// (and all while that read is under way) go on without waiting.
void pages_keep_current(Pages* pages) {
  if (now_ns() < pages->next_poll_ns.load()) return;
  std::unique_lock guard(pages->poll_lock, std::try_to_lock);
  if (!guard.owns_lock() || now_ns() < pages->next_poll_ns.load()) return;
  poll(pages);
}

void pages_note_write(Pages* pages) {
  pages->generation.fetch_add(1);
  pages->next_poll_ns = 0;
}

uint64_t pages_generation(const Pages* pages) { return pages->generation.load(); }

PagesFigures pages_figures(const Pages* pages) {
  constexpr double kNsPerSecond = 1e9;
  const int64_t now = now_ns();
  PagesFigures f;
  f.shown = pages->shown.load();
  f.held = pages->held.load();
  f.read_age_seconds = static_cast<double>(now - pages->read_ns.load()) / kNsPerSecond;
  f.reads_failing = pages->reads_failing.load();
  return f;
}
