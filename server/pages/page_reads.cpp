// The pages' reads from the store.
#include "page_reads.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "charts.h"
#include "default_version.h"
#include "hold_back.h"
#include "log.h"
#include "names.h"
#include "utf8.h"
#include "version_order.h"

bool read_ok(const StoreStatus& status) {
  if (status.code != StoreCode::failed) return true;
  log_line(LogLevel::error, "reading the results for a page failed: " + status.cause);
  return false;
}

bool read_found(const StoreStatus& status) {
  return read_ok(status) && status.code == StoreCode::ok;
}

bool could_be_model_key(std::string_view text) {
  // The first test is needed because NUL is itself valid UTF-8; the second lets text through only
  // when valid_utf8 gives it back unchanged. An empty text passes both.
  return text.find('\0') == std::string_view::npos && valid_utf8(text) == text;
}

bool make_exact(const OpenStore& db, GroupSummary* g) {
  // With nothing counted there is no percentile to ask for, so the summary is left as it came,
  // `fresh` included.
  if (g->fresh || g->counted == 0) return true;
  std::vector<double> ps;
  // The answers come back in the order asked, so ps[0] is the median, ps[1] the 10th and ps[2] the
  // 90th; change the list and the three lines below together.
  if (!read_ok(db.ops->percentiles(db.store, g->key, {50, 10, 90}, &ps))) return false;
  g->median = ps[0];
  g->p10 = ps[1];
  g->p90 = ps[2];
  g->fresh = true;
  return true;
}

bool read_result(const OpenStore& db, uint64_t id, StoredResult* out, bool* found) {
  // `found` is also false when the read failed, so a caller must look at the returned value before
  // taking it as "no such result".
  const StoreStatus status = db.ops->get(db.store, id, out);
  *found = status.code == StoreCode::ok;
  return read_ok(status);
}

namespace {

// names.h's rule over one model's texts.
std::string name_of(const std::vector<CpuName>& names, const std::string& model_key) {
  // One counted result under any text is enough to shut held ones out of the choice, so this needs
  // a full pass before the counts are taken.
  bool any_counted = false;
  for (const CpuName& name : names) any_counted = any_counted || name.counted > 0;
  std::vector<std::pair<std::string_view, std::size_t>> texts;
  for (const CpuName& name : names) {
    // Texts with counted 3, held 0 and counted 0, held 9 give 3 and 0, so the first names the
    // model; were the first 0 and 2 instead, none would be counted and the second would win by 9
    // to 2.
    const int64_t n = any_counted ? name.counted : name.counted + name.held;
    if (n > 0) texts.emplace_back(name.name, static_cast<std::size_t>(n));
  }
  // `texts` only views the strings in `names`, which outlives this call; the chosen name is a
  // string of its own.
  std::string chosen = most_common_name(texts);
  return chosen.empty() ? model_key : chosen;
}

// The view's filters as the store's figures take them, and how many it has.
int filters_of(const BoardView& view, const std::string& version, CellFilter* cells) {
  *cells = CellFilter{};
  cells->version = version;
  // An empty text or zero threads in the view means no filter, and the field stays unset rather
  // than asking for an empty value.
  if (!view.os.empty()) cells->operating_system = view.os;
  if (!view.compiler.empty()) cells->compiler = view.compiler;
  if (view.threads != 0) cells->cpu_threads = view.threads;
  // Each has_value() adds 0 or 1, so the answer runs from 0 to 3; the version is always set and is
  // not counted.
  return int{cells->operating_system.has_value()} + int{cells->compiler.has_value()} +
         int{cells->cpu_threads.has_value()};
}

// The groups of the view's models: every model's, or its one filter's split.
bool read_groups(const OpenStore& db, const CellFilter& f, std::vector<GroupSummary>* out) {
  // The first filter set decides and later ones would be ignored, so this may be called with one
  // filter at most; read_rows sends two or more to the merged cells. Texts go in the fourth
  // argument with 0 threads, the thread count in the fifth with an empty text.
  if (f.operating_system)
    return read_ok(db.ops->split_groups(db.store, f.version, GroupKind::model_os,
                                        *f.operating_system, 0, out));
  if (f.compiler)
    return read_ok(
        db.ops->split_groups(db.store, f.version, GroupKind::model_compiler, *f.compiler, 0, out));
  if (f.cpu_threads)
    return read_ok(db.ops->split_groups(db.store, f.version, GroupKind::model_threads, "",
                                        *f.cpu_threads, out));
  return read_ok(db.ops->groups(db.store, f.version, GroupKind::model, "", out));
}

double middle(const PercentileBound& bound) { return bound.low + (bound.high - bound.low) / 2; }

StoreBoardRow bounded_row(const MergedCells& cells) {
  StoreBoardRow row;
  row.model_key = cells.model_key;
  row.bounded = true;
  row.figures.counted = cells.counted;
  row.figures.held = cells.held;
  // A model with only held results keeps its row and its held count, with bounds and percentiles
  // left at their defaults.
  if (cells.counted == 0) return row;
  row.median_bound = bounded_percentile(cells.coarse, cells.counted, 50);
  row.p10_bound = bounded_percentile(cells.coarse, cells.counted, 10);
  row.p90_bound = bounded_percentile(cells.coarse, cells.counted, 90);
  row.figures.median = middle(row.median_bound);
  row.figures.p10 = middle(row.p10_bound);
  row.figures.p90 = middle(row.p90_bound);
  return row;
}

bool read_rows(const OpenStore& db, const CellFilter& f, int filters,
               std::vector<StoreBoardRow>* rows) {
  // Group figures exist for one filter at a time, so a combination such as an operating system and
  // a compiler is put together from cells, at the price of bounds instead of exact percentiles.
  if (filters >= 2) {
    std::vector<MergedCells> merged;
    if (!read_ok(db.ops->cells(db.store, f, &merged))) return false;
    for (const MergedCells& cells : merged) {
      rows->push_back(bounded_row(cells));
      // The last bucket is taken as the highest, which relies on `coarse` being in ascending
      // order; read_best starts its walk from this bucket.
      if (!cells.coarse.empty()) rows->back().top_coarse = cells.coarse.back().coarse;
    }
    return true;
  }
  std::vector<GroupSummary> groups;
  if (!read_groups(db, f, &groups)) return false;
  for (GroupSummary& g : groups) {
    // This must come before `g` is copied into the row, or the row would keep percentiles whose
    // refresh is still due.
    if (!make_exact(db, &g)) return false;
    StoreBoardRow row;
    row.model_key = g.key.model_key;
    row.figures = g;
    rows->push_back(row);
  }
  return true;
}

}  // namespace

bool read_best(const OpenStore& db, const BoardView& view, const std::string& version,
               StoreBoardRow* row) {
  // Rows from groups already have their best, and a row with nothing counted has none to find, so
  // calling this for every row, or twice for one, costs no extra read.
  if (!row->bounded || row->best_read || row->figures.counted == 0) return true;
  CellFilter of_model;
  filters_of(view, version, &of_model);
  // The view's filters alone would match every model; the key narrows the walk to this row's.
  of_model.model_key = row->model_key;
  if (!read_ok(db.ops->cells_best(db.store, of_model, coarse_floor(row->top_coarse),
                                  &row->figures)))
    return false;
  // Set only after the read worked, so a failed one can be tried again.
  row->best_read = true;
  return true;
}

namespace {

// The default version's rule (default_version.h) over the store's groups:
// a row per model of each version.
bool read_default_version(const OpenStore& db, const std::vector<VersionTotals>& versions,
                          std::string* out) {
  std::vector<VersionTally> tallies;
  for (const VersionTotals& v : versions) {
    std::vector<GroupSummary> models;
    if (!read_ok(db.ops->groups(db.store, v.version, GroupKind::model, "", &models))) return false;
    VersionTally tally{v.version, static_cast<std::size_t>(v.counted), 0};
    for (const GroupSummary& g : models) {
      // The count starts at 0 in the tally above and goes up once per model, however many results
      // it has: with a threshold of 5, models counting 4, 5 and 90 give 2.
      if (g.counted >= static_cast<int64_t>(kEstablishedResults)) ++tally.established_models;
    }
    tallies.push_back(std::move(tally));
  }
  *out = default_version(tallies);
  return true;
}

}  // namespace

bool read_board(const OpenStore& db, const BoardView& view, StoreBoard* out, bool bests) {
  *out = StoreBoard{};
  if (!read_ok(db.ops->versions(db.store, &out->versions))) return false;
  // Versions without any result go before the default is chosen, so they are neither listed nor
  // picked.
  std::erase_if(out->versions, [](const VersionTotals& v) { return v.counted + v.held == 0; });
  std::sort(out->versions.begin(), out->versions.end(),
            [](const VersionTotals& a, const VersionTotals& b) {
              // The arguments are swapped to sort in descending order, newest first.
              return version_less(b.version, a.version);
            });
  out->version = view.version;
  if (out->version.empty() && !read_default_version(db, out->versions, &out->version)) return false;
  // No version named and none to default to: an empty board is a good answer, not a failure.
  if (out->version.empty()) return true;
  CellFilter filter;
  const int filters = filters_of(view, out->version, &filter);
  std::vector<StoreBoardRow> rows;
  std::vector<ModelCpuName> names;
  // The reads run left to right and stop at the first failure, which leaves `out` partly filled;
  // callers must not use it after false.
  if (!read_ok(db.ops->facets(db.store, out->version, &out->facets)) ||
      !read_rows(db, filter, filters, &rows) ||
      !read_ok(db.ops->version_names(db.store, out->version, &names)))
    return false;
  std::map<std::string, std::vector<CpuName>> names_of;
  for (ModelCpuName& n : names) names_of[n.model_key].push_back(std::move(n.cpu));
  for (StoreBoardRow& row : rows) {
    if (bests && !read_best(db, view, out->version, &row)) return false;
    out->held += row.figures.held;
    // A model missing from `names_of` gets an empty list here, for which name_of answers with the
    // key.
    row.name = name_of(names_of[row.model_key], row.model_key);
    out->counted += row.figures.counted;
    // The row is moved from last, since its best, name and totals are all taken from it above.
    out->rows.push_back(std::move(row));
  }
  std::sort(out->rows.begin(), out->rows.end(),
            [](const StoreBoardRow& a, const StoreBoardRow& b) { return a.model_key < b.model_key; });
  return true;
}

bool read_shown_name(const OpenStore& db, const std::string& version,
                     const std::string& model_key, std::string* out) {
  std::vector<CpuName> names;
  if (!read_ok(db.ops->names(db.store, version, model_key, &names))) return false;
  *out = name_of(names, model_key);
  return true;
}

bool read_standing(const OpenStore& db, const StoredResult& row, ResultStanding* out) {
  *out = ResultStanding{};
  const std::string& version = row.submission.sarvolin_version;
  // The version's group spans all models, so its model key is empty.
  const GroupKey of_version{version, "", GroupKind::version, "", 0};
  const GroupKey of_model{version, row.model_key, GroupKind::model, "", 0};
  const double score = row.submission.score;
  std::vector<double> middle;
  if (!read_shown_name(db, version, row.model_key, &out->shown_name) ||
      !read_ok(db.ops->rank(db.store, of_version, score, &out->in_version)) ||
      !read_ok(db.ops->rank(db.store, of_model, score, &out->in_model)))
    return false;
  out->model_counted = out->in_model.count;
  // With none of the model's results counted there is no median or chart to read; the shown name
  // and the ranks above are already filled in.
  if (out->model_counted == 0) return true;
  if (!read_ok(db.ops->percentiles(db.store, of_model, {50}, &middle))) return false;
  out->model_median = middle[0];
  return read_model_scores(db, of_model, out->model_counted, &out->model_scores);
}

bool read_model_scores(const OpenStore& db, const GroupKey& key, int64_t counted,
                       ModelScores* out) {
  *out = ModelScores{};
  if (counted == 0) return true;
  // The chart's form depends on this same limit: at it or above, only bucket counts are read, so
  // `each` stays empty; below it, `counts` does.
  if (counted >= static_cast<int64_t>(kStripChartBelow))
    return read_ok(db.ops->histogram(db.store, key, 0, &out->counts));
  std::vector<int64_t> ranks;
  // Ranks start at 0, so a group counting 3 asks for 0, 1 and 2, which is every score in ascending
  // order.
  for (int64_t i = 0; i < counted; ++i) ranks.push_back(i);
  return read_ok(db.ops->scores_at(db.store, key, ranks, &out->each));
}
