// The pages, each a function of the request's query and what it reads
// from the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stats.h"
#include "html.h"
#include "pages.h"
#include "store.h"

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

// One model's row of the leaderboard: its counted results under the view.
struct BoardRow {
  std::string model_key;
  std::string name;  // shown
  Spread spread;
  uint64_t best_id = 0;
  double per_thread_median = 0;  // the CSV's (leaderboard.cpp says when); else 0
  std::size_t read_at = 0;       // its row of the store's board
};

struct Board {
  std::vector<BoardRow> rows;  // by model key
  std::size_t results = 0;     // counted results in the rows
  std::size_t held = 0;        // held-back results the filter would match
  // With two or more filters the rows' percentiles come from merged cells:
  // each lies within `bound_percent` % of the figure shown.
  bool bounded = false;
  double bound_percent = 0;
};

// The view's parameters (version, os, compiler, threads, q) from `params`.
bool read_board_view(const Params& params, BoardView* view, BadParam* bad);
// Whether the model search `search` (the leaderboard's q) keeps a model,
// by its key and shown name.
bool search_keeps(const std::string& search, std::string_view model_key, std::string_view name);
// The view's query pairs, for links that keep it.
std::vector<std::pair<std::string, std::string>> view_pairs(const BoardView& view);
// The held-back page of one model and version, ready for an attribute.
std::string held_href(std::string_view version, std::string_view model_key);
// The "N results held back" line, linked (`href` attribute-ready) to the
// page that lists them.
std::string held_line(std::size_t held, std::string_view href);

// The leaderboard, read from the store's figures (page_reads.h).
PageAnswer leaderboard_page(const OpenStore& db, std::string_view raw_query);

// What a page's request asks for: the page itself, its CSV export made in
// pieces (below), or a refusal page (a bad parameter, nothing there).
enum class PageAsk { page, export_csv, refused };

// The result page, read from the store (page_reads.h).
PageAnswer result_page(const OpenStore& db, std::string_view id_text_form,
                       std::string_view raw_query);
// The comparison, read from the store: a row by its key per id, and for
// one id the model's results nearest in score along its index by score.
PageAnswer compare_page(const OpenStore& db, std::string_view raw_query);
// The model page, read from the store: its figures and splits from the
// groups, its chart from the buckets, its listing a keyset page along the
// model's index of the order, from the `after` cursor or the highlighted
// result (page_reads.h).
PageAnswer model_page(const OpenStore& db, std::string_view encoded_model,
                      std::string_view raw_query);

// A model's CSV export made a piece at a time, each piece read from the
// store in keyset batches along the model's index of the order (rows may
// change between pieces): the model, its order, and the last row given,
// where the next piece goes on.
struct ModelExport {
  std::string version;
  std::string model_key;
  ModelOrder order = ModelOrder::score;
  bool descending = false;
  bool started = false;  // the header was given
  bool resumes = false;  // `last` is the last row given
  StoredResult last;
};
// What a model page's request asks for: the page (model_page), its CSV
// export (`ex` set), or neither: a bad parameter, an unknown model or
// version (`refusal` set).
PageAsk model_request(const OpenStore& db, std::string_view encoded_model,
                       std::string_view raw_query, ModelExport* ex, PageAnswer* refusal);
// Appends the export's next rows to `out` (the header first), stopping
// once they pass `max_bytes`: more when rows may follow them, last when
// none does, failed (logged) when the database failed.
PieceStep model_export_piece(const OpenStore& db, ModelExport* ex, std::size_t max_bytes,
                             std::string* out);
// The held-back list, read from the store: keyset pages along the
// version's index of held rows, its count from the groups (page_reads.h).
PageAnswer held_page(const OpenStore& db, std::string_view raw_query);
// The removal pages (pages.h). The confirmation reads its subject from the
// store: the result of the path's id and its model's shown name.
struct RemovalSubject {
  StoredResult row;
  std::string shown_name;
};
PageAnswer removal_confirm(const OpenStore& db, std::string_view id_form, std::string_view token);
// The confirmation of `subject`, nullptr when there is no such result.
PageAnswer removal_confirm(const RemovalSubject* subject, std::string_view id_form,
                           std::string_view token);
PageAnswer removal_outcome(std::string_view id_form, bool removed);
PageAnswer removal_failed(std::string_view id_form);

// The one style sheet's text (site_files.h serves it).
std::string_view style_sheet_text();
