// The pages, each a pure function of the cache and the request's query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache.h"
#include "html.h"
#include "pages.h"

// A model with fewer counted results than this is listed as such ("1
// result") after the models that have enough, unranked, unless the view
// ranks every model together: the median of five results stays among the
// honest ones while at most two of them are false.
inline constexpr std::size_t kMinRankedResults = 5;

// A leaderboard's choices as the request gave them, "" or 0 for any; the
// held-back page takes the same ones, so that it lists what the
// leaderboard counted.
struct BoardView {
  std::string version;  // "" for the newest
  std::string os;
  std::string compiler;
  int64_t threads = 0;
  std::string search;
};

// The leaderboard's selection: one version, optional exact filters and a
// model search (matches_search).
struct BoardFilter {
  TextId version = 0;
  bool any_os = true;
  TextId operating_system = 0;
  bool any_compiler = true;
  TextId compiler = 0;
  int64_t threads = 0;  // 0: any
  std::string search;
  bool matches_nothing = false;  // a filter text no result holds
};

struct BoardRow {
  TextId model = 0;
  Spread spread;
  double per_thread_median = 0;
  uint64_t best_id = 0;
};

struct Board {
  std::vector<BoardRow> rows;  // by model key
  std::size_t results = 0;     // counted results in the rows
  std::size_t held = 0;        // held-back results the filter would match
};

Board leaderboard_rows(const Cache& cache, const BoardFilter& filter);

// Whether a counted result passes the filter's os, compiler and threads.
bool passes_filter(const CachedResult& row, const BoardFilter& filter);

// The view's parameters (version, os, compiler, threads, q) from `params`.
bool read_board_view(const Params& params, BoardView* view, BadParam* bad);
// The filter of `view`, with the newest version filled in when it names
// none; a text no result holds matches nothing. False when there are no
// results at all.
bool board_filter(const Cache& cache, BoardView* view, BoardFilter* filter);
// The view's query pairs, for links that keep it.
std::vector<std::pair<std::string, std::string>> view_pairs(const BoardView& view);
// The held-back results the leaderboard of `filter` counts, newest first.
std::vector<const CachedResult*> held_in_board(const Cache& cache, const BoardFilter& filter);
// The held-back results of one model and version, newest first.
std::vector<const CachedResult*> held_in_group(const Cache& cache, const ModelGroup& group);
// The held-back page of one model and version, ready for an attribute.
std::string held_href(std::string_view version, std::string_view model_key);
// The "N results held back" line, linked (`href` attribute-ready) to the
// page that lists them.
std::string held_line(std::size_t held, std::string_view href);

PageAnswer leaderboard_page(const Cache& cache, std::string_view raw_query);

// What a page's request asks for: the page itself, its CSV export made in
// pieces (below), or a refusal page (a bad parameter, nothing there).
enum class PageAsk { page, export_csv, refused };

// The leaderboard's CSV export: its rows taken whole when it is asked for
// (one per model), written out a piece at a time.
struct BoardExportRow {
  std::string model;
  Spread spread;
  double per_thread_median = 0;
  uint64_t best_id = 0;
};
struct BoardExport {
  std::vector<BoardExportRow> rows;
  std::size_t next = 0;  // the first row not given yet
  bool started = false;  // the header was given
};
// What a leaderboard request asks for; `ex` set for its export.
PageAsk board_request(const Cache& cache, std::string_view raw_query, BoardExport* ex,
                      PageAnswer* refusal);
// Appends the export's next rows to `out` (the header first), stopping
// once they pass `max_bytes`; false when no row is left after them.
bool board_export_piece(BoardExport* ex, std::size_t max_bytes, std::string* out);
PageAnswer result_page(const Cache& cache, std::string_view id_text_form,
                       std::string_view raw_query);
PageAnswer compare_page(const Cache& cache, std::string_view raw_query);
PageAnswer model_page(const Cache& cache, std::string_view encoded_model,
                      std::string_view raw_query);

// A model's CSV export made a piece at a time, each piece read from the
// cache as it is then (it may change between pieces): the group named by
// its texts, since a full reload numbers the texts anew, its listing, and
// the listing key and id of the last row given, where the next piece goes
// on (listing_after).
struct ModelExport {
  std::string version;
  std::string model_key;
  ListingOrder order = ListingOrder::score;
  bool descending = false;
  bool started = false;  // the header was given
  bool resumes = false;  // `last` is the last row given
  CachedResult last;
};
// What a model page's request asks for: the page (model_page), its CSV
// export (`ex` set), or neither: a bad parameter, an unknown model or
// version (`refusal` set).
PageAsk model_request(const Cache& cache, std::string_view encoded_model,
                       std::string_view raw_query, ModelExport* ex, PageAnswer* refusal);
// Appends the export's next rows to `out` (the header first), stopping
// once they pass `max_bytes`; false when no row is left after them.
bool model_export_piece(const Cache& cache, ModelExport* ex, std::size_t max_bytes,
                        std::string* out);
PageAnswer held_page(const Cache& cache, std::string_view raw_query);
// The removal pages (pages.h) over the cache.
PageAnswer removal_confirm(const Cache& cache, std::string_view id_form, std::string_view token);
PageAnswer removal_outcome(std::string_view id_form, bool removed);
PageAnswer removal_failed(std::string_view id_form);

// The one style sheet's text (site_files.h serves it).
std::string_view style_sheet_text();
