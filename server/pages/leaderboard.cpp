// The leaderboard: one row per CPU model of one version.
#include <algorithm>
#include <cstdio>
#include <map>
#include <limits>

#include "charts.h"
#include "cpu_model.h"
#include "default_version.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "page_reads.h"
#include "text.h"
#include "version_order.h"
#include "views.h"

namespace {

constexpr int64_t kMaxThreads = 65536;
constexpr std::size_t kMaxText = 255;
constexpr std::size_t kMaxChoices = 100;  // options in one filter list
constexpr const char* kBoardDescription =
    "CPUs ranked by the median multicore score of their sarvolin benchmark results, with the "
    "spread of each model's scores, filters by operating system, compiler and threads.";

struct BoardRequest {
  BoardView view;
  std::string models;  // "ranked": models with few results after the rest; "all": one ranking
  std::string sort;
  std::string order;
  int64_t page = 1;
  std::string format;
};

bool read_request(std::string_view raw, BoardRequest* r, BadParam* bad) {
  Params params;
  return parse_params(
             raw,
             {"version", "os", "compiler", "threads", "q", "models", "sort", "order", "page",
              "format"},
             &params, bad) &&
         read_board_view(params, &r->view, bad) &&
         choice_param(params, "models", {"ranked", "all"}, &r->models, bad) &&
         choice_param(params, "sort", {"median", "model", "count", "spread", "best"}, &r->sort,
                      bad) &&
         choice_param(params, "order", {"desc", "asc"}, &r->order, bad) &&
         int_param(params, "page", 1, kMaxPage, 1, &r->page, bad) &&
         choice_param(params, "format", {"html", "csv"}, &r->format, bad);
}

// The value "median" takes the last return; "model" does not get here, because sort_rows compares
// it as text.
double sort_value(const BoardRow& row, std::string_view sort) {
  if (sort == "count") return static_cast<double>(row.spread.count);
  if (sort == "spread") return row.spread.p90 - row.spread.p10;
  if (sort == "best") return row.spread.best;
  return row.spread.median;
}

bool ranked(const BoardRow& row) { return row.spread.count >= kMinRankedResults; }

// In the ranked view a model with enough results always comes before one
// without, whatever the column sorted by.
void sort_rows(std::vector<BoardRow>* rows, const BoardRequest& r) {
  const std::string& sort = r.sort;
  const bool descending = r.order == "desc";
  const bool apart = r.models == "ranked";
  auto by_model = [&](const BoardRow& a, const BoardRow& b) { return a.model_key < b.model_key; };
  std::stable_sort(rows->begin(), rows->end(), [&](const BoardRow& a, const BoardRow& b) {
    if (apart && ranked(a) != ranked(b)) return ranked(a);
    if (sort == "model") return descending ? by_model(b, a) : by_model(a, b);
    double x = sort_value(a, sort);
    double y = sort_value(b, sort);
    if (x != y) return descending ? x > y : x < y;
    return by_model(a, b);
  });
}

// The links keep every other choice of the request.
std::vector<std::pair<std::string, std::string>> request_pairs(const BoardRequest& r) {
  auto pairs = view_pairs(r.view);
  if (r.models != "ranked") pairs.emplace_back("models", r.models);
  pairs.emplace_back("sort", r.sort);
  pairs.emplace_back("order", r.order);
  return pairs;
}

std::string sort_link(const BoardRequest& r, std::string_view column, std::string_view label) {
  BoardRequest next = r;
  // Sorted by median descending, the median heading links to ascending, the Results heading to
  // descending and the CPU model heading to ascending.
  bool active = r.sort == column;
  next.sort = std::string(column);
  next.order = next_order(active, r.order, column == "model" ? "asc" : "desc");
  return sort_link_html(column, label, active, r.order == "desc",
                        "/" + query_string(request_pairs(next)));
}

// The most common choices first, at most kMaxChoices of them, and the
// chosen one always (the page must show what it filters by).
using Choices = std::vector<std::pair<std::string, int64_t>>;

std::string select_box(std::string_view name, std::string_view label, Choices choices,
                       const std::string& chosen) {
  std::stable_sort(choices.begin(), choices.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (choices.size() > kMaxChoices) {
    auto chosen_at = std::find_if(choices.begin() + kMaxChoices, choices.end(),
                                  [&](const auto& c) { return c.first == chosen; });
    if (chosen_at != choices.end()) std::swap(choices[kMaxChoices - 1], *chosen_at);
    choices.resize(kMaxChoices);
  }
  std::string html = "<label>" + html_text(label) + " <select name=\"" + std::string(name) +
                     "\"><option value=\"\">any</option>";
  for (const auto& [value, count] : choices) {
    html += "<option value=\"" + html_attr(value) + "\"" + (value == chosen ? " selected" : "") +
            ">" + html_text(value) + " (" + format_count(static_cast<std::size_t>(count)) +
            ")</option>";
  }
  return html + "</select></label> ";
}

std::string filter_form(const std::vector<Facet>& facets, const BoardView& view) {
  Choices systems, compilers;
  std::vector<std::pair<int64_t, int64_t>> threads;
  for (const Facet& f : facets) {
    if (f.kind == GroupKind::model_os) systems.emplace_back(f.split_text, f.counted);
    if (f.kind == GroupKind::model_compiler) compilers.emplace_back(f.split_text, f.counted);
    if (f.kind == GroupKind::model_threads) threads.emplace_back(f.split_number, f.counted);
  }
  std::sort(threads.begin(), threads.end());
  std::string html = "<form class=\"filters\" method=\"get\" action=\"/\">";
  html += "<input type=\"hidden\" name=\"version\" value=\"" + html_attr(view.version) + "\">";
  html += "<label class=\"search\">Model <input type=\"search\" name=\"q\" value=\"" +
          html_attr(view.search) + "\" maxlength=\"255\" placeholder=\"e.g. ryzen 7\"></label> ";
  html += select_box("os", "Operating system", std::move(systems), view.os);
  html += select_box("compiler", "Compiler", std::move(compilers), view.compiler);
  html += "<label>Threads <select name=\"threads\"><option value=\"\">any</option>";
  for (const auto& [count_of_threads, count] : threads) {
    html += "<option value=\"" + std::to_string(count_of_threads) + "\"" +
            (count_of_threads == view.threads ? " selected" : "") + ">" +
            std::to_string(count_of_threads) + " (" +
            format_count(static_cast<std::size_t>(count)) + ")</option>";
  }
  html +=
      "</select></label> <button type=\"submit\">Show</button> "
      "<a href=\"/?version=" +
      url_component(view.version) + "\">clear</a></form>";
  return html;
}

// The CSV keeps median_per_thread for the scripts that read it; the pages
// no longer show it, since beside a console's single-core score people
// read it as one, which it is not (threads share cores, clocks and memory).
// It is the median over the thread count where the view's results of a
// model share one thread count, and empty otherwise: the figures kept for
// a model split it by thread count, and the median of the scores each over
// its own thread count is none of theirs.
constexpr const char* kBoardExportHeader =
    "model_key,results,median,p10,p90,best,best_id,median_per_thread\r\n";

void append_board_row(const BoardRow& row, std::string* csv) {
  *csv += csv_cell(row.model_key) + "," + std::to_string(row.spread.count) + "," +
          format_score(row.spread.median) + "," + format_score(row.spread.p10) + "," +
          format_score(row.spread.p90) + "," + format_score(row.spread.best) + "," +
          id_text(row.best_id) + "," +
          (row.per_thread_median > 0 ? format_score(row.per_thread_median) : "") + "\r\n";
}

// A search as people type it: part of the name the page shows, or of the
// CPU text as a machine reports it ("Intel(R) Core(TM) i5-8600K CPU @
// 3.50GHz"), which the model key's own rule folds into part of the key.
struct Search {
  std::string lowered;  // against the shown name, case aside
  std::string key;      // against the model key
};

Search search_of(const std::string& text) { return {ascii_lower(text), model_key(text)}; }

bool matches_search(std::string_view model_key, std::string_view name, const Search& search) {
  if (search.lowered.empty()) return true;
  if (!search.key.empty() && model_key.find(search.key) != std::string::npos) return true;
  return ascii_lower(name).find(search.lowered) != std::string::npos;
}

PageAnswer no_results_yet() {
  return html_page(200, "Leaderboard",
                   "<h1>CPU leaderboard</h1>" + summary_line(0, "") +
                       "<p class=\"empty\">No results yet: run <code>sarvolin</code> and "
                       "answer y to the upload question.</p>",
                   kBoardDescription);
}

// The spread bars' scale: the largest 90th percentile of the rows, leaving
// out any beyond kBarScaleReach times their median, so that one extreme
// model cannot shrink every other bar to a tick; its own bar runs off the
// end. The median of the rows' tops stays among the ordinary ones while
// fewer than half the models are extreme.
constexpr double kBarScaleReach = 10;

double bar_scale(const std::vector<BoardRow>& rows) {
  std::vector<double> tops;
  for (const BoardRow& row : rows) tops.push_back(row.spread.p90);
  if (tops.empty()) return 0;
  std::sort(tops.begin(), tops.end());
  const double reach = kBarScaleReach * median(tops);
  double scale = 0;
  for (double top : tops)
    if (top <= reach) scale = std::max(scale, top);
  return scale;
}

std::string rank_cell(const BoardRequest& r, const BoardRow& row, std::size_t rank) {
  if (r.models == "ranked" && !ranked(row))
    return "<td class=\"num rank few\"><span aria-hidden=\"true\">&ndash;</span><span "
           "class=\"visually-hidden\">not ranked</span></td>";
  return "<td class=\"num rank\">" + std::to_string(rank) + "</td>";
}

std::string count_cell(const BoardRow& row) {
  if (ranked(row))
    return labelled_cell("num count", "Results", format_count(row.spread.count));
  return "<td class=\"num count few\">" +
         count_of(row.spread.count, "result", "results") + "</td>";
}

std::string board_table(const BoardRequest& r, const Board& board, const PageSlice& slice) {
  const double scale = bar_scale(board.rows);
  std::string html =
      "<table id=\"leaderboard\" class=\"cards\"><thead><tr><th>#</th><th>" +
      sort_link(r, "model", "CPU model") + "</th><th class=\"num\">" +
      sort_link(r, "count", "Results") + "</th><th class=\"num\">" +
      sort_link(r, "median", "Median score") + "</th><th class=\"spread-cell\">" +
      sort_link(r, "spread", "10th-90th percentile") + "</th><th class=\"num\">" +
      sort_link(r, "best", "Best") + "</th></tr></thead><tbody>";
  for (std::size_t i = slice.begin; i < slice.end; ++i) {
    const BoardRow& row = board.rows[i];
    const std::string& model = row.model_key;
    html += std::string("<tr class=\"model") + (ranked(row) ? "" : " few") + "\">" +
            rank_cell(r, row, i + 1) + "<td class=\"name lead\"><a href=\"" +
            html_attr(model_href(model) + "?version=" + url_component(r.view.version)) + "\">" +
            model_name_html(row.name) + "</a></td>" +
            count_cell(row) +
            labelled_cell("num median", "Median", format_score(row.spread.median)) +
            labelled_cell("spread-cell", "10th-90th", spread_bar_svg(row.spread, scale)) +
            labelled_cell("num best", "Best",
                          "<a href=\"" + result_href(row.best_id) + "\">" +
                              format_score(row.spread.best) + "</a>") +
            "</tr>";
  }
  return table_box("the leaderboard, scrolls sideways", html + "</tbody></table>");
}

// What the ranked view leaves below the ranking, and the link to the other
// view.
std::string ranking_note(const BoardRequest& r, const Board& board) {
  std::size_t few = 0;
  for (const BoardRow& row : board.rows) few += ranked(row) ? 0 : 1;
  if (few == 0) return "";
  BoardRequest other = r;
  other.models = r.models == "ranked" ? "all" : "ranked";
  const std::string href = "/" + query_string(request_pairs(other));
  const std::string models = count_of(few, "model has", "models have");
  if (r.models == "ranked")
    return "<p class=\"ranking\" id=\"ranking\">" + models + " fewer than " +
           std::to_string(kMinRankedResults) +
           " results: they are listed after the ranked ones, unranked. <a id=\"rank-all\" "
           "href=\"" + href + "\">Rank every model together</a>.</p>";
  return "<p class=\"ranking\" id=\"ranking\">Every model is ranked together here; " + models +
         " fewer than " + std::to_string(kMinRankedResults) +
         " results. <a id=\"rank-all\" href=\"" + href +
         "\">Rank models with enough results first</a>.</p>";
}

// What merged cells leave of the figures: the widest bound among the rows,
// as a share of the figure shown.
std::string bound_note(const Board& board) {
  if (!board.bounded) return "";
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f", board.bound_percent);
  return "<p class=\"bound\" id=\"bound\">With more than one filter, each median and "
         "percentile here is read from merged counts of nearby scores: it lies within " +
         std::string(percent) +
         " % of the figure shown. The counts and the best scores are exact.</p>";
}

std::string board_exports(const BoardRequest& r) {
  auto pairs = request_pairs(r);
  pairs.emplace_back("format", "csv");
  // The JSON link carries the same filters, with the search text under the name cpu, but no sort
  // or order.
  std::vector<std::pair<std::string, std::string>> api = {
      {"version", r.view.version},
      {"os", r.view.os},
      {"compiler", r.view.compiler},
      {"threads", r.view.threads > 0 ? std::to_string(r.view.threads) : ""},
      {"cpu", r.view.search}};
  return "<p class=\"exports\"><a href=\"/" + query_string(pairs) +
         "\">Download as CSV</a> &middot; <a href=\"/api/v1/submissions" + query_string(api) +
         "\">the results as JSON</a></p>";
}

}  // namespace

bool read_board_view(const Params& params, BoardView* view, BadParam* bad) {
  if (!text_param(params, "version", 32, &view->version, bad)) return false;
  // An empty version passes and is settled later, by board_filter or by the held page's
  // model_scope.
  if (!view->version.empty() && !is_version(view->version)) {
    *bad = {"version", "a version of the form D.D.D"};
    return false;
  }
  return text_param(params, "os", kMaxText, &view->os, bad) &&
         text_param(params, "compiler", kMaxText, &view->compiler, bad) &&
         int_param(params, "threads", 1, kMaxThreads, 0, &view->threads, bad) &&
         text_param(params, "q", kMaxText, &view->search, bad);
}

// Empty values stay in the list and are dropped by query_string. A thread count of 0 becomes empty
// too, since threads=0 in a link would be outside the range that read_board_view accepts.
std::vector<std::pair<std::string, std::string>> view_pairs(const BoardView& view) {
  return {{"version", view.version},
          {"os", view.os},
          {"compiler", view.compiler},
          {"threads", view.threads > 0 ? std::to_string(view.threads) : ""},
          {"q", view.search}};
}

namespace {

// The share of `figure` that a bound around it leaves on either side.
double bound_share(const PercentileBound& bound, double figure) {
  if (!(figure > 0)) return 0;
  return (bound.high - bound.low) / 2 / figure * 100;
}

// The rows of the store's board that the view's model search keeps.
Board board_of(const StoreBoard& read, const BoardView& view) {
  Board board;
  const Search search = search_of(view.search);
  for (std::size_t i = 0; i < read.rows.size(); ++i) {
    const StoreBoardRow& row = read.rows[i];
    if (!matches_search(row.model_key, row.name, search)) continue;
    board.held += static_cast<std::size_t>(row.figures.held);
    if (row.figures.counted == 0) continue;
    BoardRow b;
    b.model_key = row.model_key;
    b.name = row.name;
    b.spread = {static_cast<std::size_t>(row.figures.counted), row.figures.median,
                row.figures.p10, row.figures.p90, row.figures.best};
    b.best_id = row.figures.best_id;
    b.read_at = i;
    if (view.threads > 0) b.per_thread_median = b.spread.median / static_cast<double>(view.threads);
    if (row.bounded) {
      board.bounded = true;
      board.bound_percent =
          std::max({board.bound_percent, bound_share(row.median_bound, row.figures.median),
                    bound_share(row.p10_bound, row.figures.p10),
                    bound_share(row.p90_bound, row.figures.p90)});
    }
    board.results += b.spread.count;
    board.rows.push_back(std::move(b));
  }
  return board;
}

}  // namespace

bool search_keeps(const std::string& search, std::string_view model_key, std::string_view name) {
  return matches_search(model_key, name, search_of(search));
}

// The href is inserted as it stands and must be attribute-ready, as the results of query_string
// and held_href are.
std::string held_line(std::size_t held, std::string_view href) {
  if (held == 0) return "";
  return "<p class=\"held\" id=\"held\"><a id=\"held-link\" href=\"" + std::string(href) + "\">" +
         count_of(held, "result", "results") + " held back.</a> Each has its reason there.</p>";
}

namespace {

// The export of the request's rows, in the page's order: none when there
// are no results at all.
// The thread count of each model whose counted results of `version` all
// have one; false when the database failed.
bool single_thread_counts(const OpenStore& db, const std::string& version,
                          std::map<std::string, int64_t>* out) {
  std::vector<GroupSummary> splits;
  const StoreStatus status = db.ops->kind_groups(db.store, version, GroupKind::model_threads,
                                                 &splits);
  if (!read_ok(status)) return false;
  std::map<std::string, int> kinds;
  for (const GroupSummary& g : splits) {
    if (g.counted == 0) continue;
    (*out)[g.key.model_key] = g.key.split_number;
    ++kinds[g.key.model_key];
  }
  for (const auto& [model, n] : kinds)
    if (n > 1) out->erase(model);
  return true;
}

// The export: a row per model, whole (the rows are read whole to be
// sorted), so that it is kept and compressed like the page.
bool export_of(const OpenStore& db, BoardRequest* r, std::string* csv) {
  *csv = kBoardExportHeader;
  StoreBoard read;
  if (!read_board(db, r->view, &read, true)) return false;
  if (read.versions.empty()) return true;
  r->view.version = read.version;
  Board board = board_of(read, r->view);
  sort_rows(&board.rows, *r);
  if (r->view.threads == 0 && r->view.os.empty() && r->view.compiler.empty()) {
    std::map<std::string, int64_t> threads;
    if (!single_thread_counts(db, read.version, &threads)) return false;
    for (BoardRow& row : board.rows) {
      const auto found = threads.find(row.model_key);
      if (found != threads.end() && found->second > 0)
        row.per_thread_median = row.spread.median / static_cast<double>(found->second);
    }
  }
  for (const BoardRow& row : board.rows) append_board_row(row, csv);
  return true;
}

}  // namespace

PageAnswer leaderboard_page(const OpenStore& db, std::string_view raw_query) {
  BoardRequest r;
  BadParam bad;
  if (!read_request(raw_query, &r, &bad)) return bad_request_page(bad);
  if (r.format == "csv") {
    std::string csv;
    if (!export_of(db, &r, &csv)) return unreadable_page();
    return csv_answer("leaderboard.csv", std::move(csv));
  }
  // The best under merged cells costs a walk of rows: read for the rows
  // shown, unless the order needs every one.
  StoreBoard read;
  if (!read_board(db, r.view, &read, r.sort == "best")) return unreadable_page();
  if (read.versions.empty()) return no_results_yet();
  r.view.version = read.version;

  Board board = board_of(read, r.view);
  sort_rows(&board.rows, r);
  PageSlice slice;
  if (!page_slice(board.rows.size(), r.page, &slice, &bad)) return bad_request_page(bad);
  for (std::size_t i = slice.begin; i < slice.end; ++i) {
    BoardRow& row = board.rows[i];
    StoreBoardRow& from = read.rows[row.read_at];
    if (!read_best(db, r.view, read.version, &from)) return unreadable_page();
    row.spread.best = from.figures.best;
    row.best_id = from.figures.best_id;
  }

  std::string body = "<h1>CPU leaderboard</h1>";
  body += summary_line(board.results, " of sarvolin " + html_text(r.view.version) + " in " +
                                          count_of(board.rows.size(), "CPU model", "CPU models"));
  body += held_line(board.held, "/held" + query_string(view_pairs(r.view)));
  std::vector<std::pair<std::string, std::size_t>> versions;
  for (const VersionTotals& v : read.versions)
    versions.emplace_back(v.version, static_cast<std::size_t>(v.counted));
  body += versions_html(versions, read.version, [](const std::string& version) {
    return "/?version=" + url_component(version);
  });
  body += filter_form(read.facets, r.view);
  if (board.rows.empty()) {
    body += "<p class=\"empty\">No results match these filters. <a href=\"/?version=" +
            url_component(r.view.version) + "\">Show every model of this version</a>.</p>";
  } else {
    body += board_table(r, board, slice);
    body += pager_html(slice, [&](int64_t page) {
      auto pairs = request_pairs(r);
      pairs.emplace_back("page", std::to_string(page));
      return "/" + query_string(pairs);
    });
    body += ranking_note(r, board);
    body += bound_note(board);
  }
  body += board_exports(r);
  body += "<p class=\"version-rule\" id=\"version-rule\">" + html_text(default_version_rule()) +
          "</p>";
  return html_page(200, "Leaderboard", body, kBoardDescription);
}
