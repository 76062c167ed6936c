// The pages' reads from the store: what a page shows that the store keeps
// indexed or summed beside the results, so that its cost does not depend on
// how many results are stored. Each answers false when the database
// failed, having logged the cause (the page then says it cannot be read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "score_figures.h"
#include "store.h"
#include "views.h"

// A page's read from the store: true unless the store failed, which is
// logged with its cause (the page then says it cannot be read); a read
// that found nothing is the caller's to tell.
bool read_ok(const StoreStatus& status);
// The same, and true only when the read found what it asked for.
bool read_found(const StoreStatus& status);

// Whether `text` could be a stored model key: keys are made from valid
// text without NUL, and bytes that are not (which a backend would refuse
// to compare) name no model, so a page answers "not found" without asking.
bool could_be_model_key(std::string_view text);

// `g`'s median, 10th and 90th percentiles exact now where its refresh is
// still due (read on the spot). Cost: none when fresh, else percentiles'.
bool make_exact(const OpenStore& db, GroupSummary* g);

// The stored result `id` into `out`, `found` false when there is none.
// Cost: one row by the results' key.
bool read_result(const OpenStore& db, uint64_t id, StoredResult* out, bool* found);

// The name the pages show for `model_key` with `version` (names.h's rule
// over the store's counts of each CPU text): over its counted results, or
// over all of them when every one is held back; the key itself when the
// model has no result. Cost: a row per distinct CPU text of the model.
bool read_shown_name(const OpenStore& db, const std::string& version,
                     const std::string& model_key, std::string* out);

// One model's row of a leaderboard read from the store: its counted results
// under the view's filters. With no filter or one, `figures` are the
// model's own group's or its split's, exact (stats.h); with two or more
// they come from the model's merged cells: the counts exact, and the exact
// median, 10th and 90th percentiles within the bounds below (`figures`
// holding each bound's middle). Best and best_id are exact, but for merged
// cells only once read (read_best), which costs a walk of rows.
struct StoreBoardRow {
  std::string model_key;
  std::string name;  // as read_shown_name chooses
  GroupSummary figures;
  bool bounded = false;
  PercentileBound median_bound;
  PercentileBound p10_bound;
  PercentileBound p90_bound;
  int32_t top_coarse = 0;  // merged cells: the highest coarse bucket they count
  bool best_read = false;  // merged cells: best and best_id are read
};

struct StoreBoard {
  std::vector<VersionTotals> versions;  // every version with results, newest first
  std::string version;                  // the view's, or the default (default_version.h)
  std::vector<Facet> facets;            // the version's filter choices
  // Models with results there, by model key; those with none counted
  // (every one held back) count only their held ones.
  std::vector<StoreBoardRow> rows;
  int64_t counted = 0;                  // counted results in the rows
  int64_t held = 0;                     // held-back results the filters match
};

// The leaderboard of `view` (its version, os, compiler and threads; the
// model search is the page's, over the rows' keys and names), from the
// figures the store keeps. Percentiles of groups whose refresh is still
// due are computed exactly on the spot. Cost: the version's groups of one
// kind (models, or one split of each) or its cells, its names and facets,
// for each group not yet refreshed its buckets and a few buckets' rows, and
// with two or more filters and `bests`, read_best's for each model. With
// `bests` every row's best is read; else only those not from merged cells.
bool read_board(const OpenStore& db, const BoardView& view, StoreBoard* out, bool bests);
// The best of one row from merged cells of the board of `view` and
// `version`, when not read yet. Cost: the model's counted rows from its
// top coarse bucket up, along its index by score.
bool read_best(const OpenStore& db, const BoardView& view, const std::string& version,
               StoreBoardRow* row);

// A group's counted scores for its chart: each one, ascending, when there
// are fewer than kStripChartBelow (charts.h); else `counts` by fine bucket.
struct ModelScores {
  std::vector<double> each;
  std::vector<BucketCount> counts;
};
// The scores of `key`'s group, which counts `counted`. Cost: its buckets,
// and when it has few, the rows of as many.
bool read_model_scores(const OpenStore& db, const GroupKey& key, int64_t counted,
                       ModelScores* out);

// Where one result stands, as its page shows it: among the counted results
// of its version (every model) and of its model, and the model's scores
// for the chart, all exact.
struct ResultStanding {
  std::string shown_name;     // as read_shown_name chooses
  int64_t model_counted = 0;  // the model's counted results in the version
  double model_median = 0;
  ScoreRank in_version;       // the result's score among the version's counted ones
  ScoreRank in_model;         // ... and among its model's
  ModelScores model_scores;  // for the chart
};
// The standing of `row`. Cost: the version's and the model's buckets and
// the rows of three of them, and the model's first rows when it has few.
bool read_standing(const OpenStore& db, const StoredResult& row, ResultStanding* out);
