// The leaderboard: one row per CPU model of one version.
#include <algorithm>
#include <limits>

#include "charts.h"
#include "cpu_model.h"
#include "default_version.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "text.h"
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

double sort_value(const BoardRow& row, std::string_view sort) {
  if (sort == "count") return static_cast<double>(row.spread.count);
  if (sort == "spread") return row.spread.p90 - row.spread.p10;
  if (sort == "best") return row.spread.best;
  return row.spread.median;
}

bool ranked(const BoardRow& row) { return row.spread.count >= kMinRankedResults; }

// In the ranked view a model with enough results always comes before one
// without, whatever the column sorted by.
void sort_rows(const Cache& cache, std::vector<BoardRow>* rows, const BoardRequest& r) {
  const std::string& sort = r.sort;
  const bool descending = r.order == "desc";
  const bool apart = r.models == "ranked";
  auto by_model = [&](const BoardRow& a, const BoardRow& b) {
    return text_of(cache, a.model) < text_of(cache, b.model);
  };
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
  bool active = r.sort == column;
  next.sort = std::string(column);
  next.order = next_order(active, r.order, column == "model" ? "asc" : "desc");
  return sort_link_html(column, label, active, r.order == "desc",
                        "/" + query_string(request_pairs(next)));
}

// The most common choices first, at most kMaxChoices of them, and the
// chosen one always (the page must show what it filters by).
std::string select_box(const Cache& cache, std::string_view name, std::string_view label,
                       const std::map<TextId, std::size_t>& counts, const std::string& chosen) {
  std::vector<std::pair<TextId, std::size_t>> choices(counts.begin(), counts.end());
  std::stable_sort(choices.begin(), choices.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (choices.size() > kMaxChoices) {
    auto chosen_at = std::find_if(choices.begin() + kMaxChoices, choices.end(),
                                  [&](const auto& c) { return text_of(cache, c.first) == chosen; });
    if (chosen_at != choices.end()) std::swap(choices[kMaxChoices - 1], *chosen_at);
    choices.resize(kMaxChoices);
  }
  std::string html = "<label>" + html_text(label) + " <select name=\"" + std::string(name) +
                     "\"><option value=\"\">any</option>";
  for (const auto& [text, count] : choices) {
    const std::string& value = text_of(cache, text);
    html += "<option value=\"" + html_attr(value) + "\"" + (value == chosen ? " selected" : "") +
            ">" + html_text(value) + " (" + format_count(count) + ")</option>";
  }
  return html + "</select></label> ";
}

std::string filter_form(const Cache& cache, const BoardView& view, TextId version) {
  static const Facets kNoFacets;
  auto found = cache.facets.find(version);
  const Facets& facets = found == cache.facets.end() ? kNoFacets : found->second;
  std::string html = "<form class=\"filters\" method=\"get\" action=\"/\">";
  html += "<input type=\"hidden\" name=\"version\" value=\"" + html_attr(view.version) + "\">";
  html += "<label class=\"search\">Model <input type=\"search\" name=\"q\" value=\"" +
          html_attr(view.search) + "\" maxlength=\"255\" placeholder=\"e.g. ryzen 7\"></label> ";
  html += select_box(cache, "os", "Operating system", facets.operating_systems, view.os);
  html += select_box(cache, "compiler", "Compiler", facets.compilers, view.compiler);
  html += "<label>Threads <select name=\"threads\"><option value=\"\">any</option>";
  for (const auto& [threads, count] : facets.threads) {
    html += "<option value=\"" + std::to_string(threads) + "\"" +
            (threads == view.threads ? " selected" : "") + ">" + std::to_string(threads) + " (" +
            format_count(count) + ")</option>";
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
constexpr const char* kBoardExportHeader =
    "model_key,results,median,p10,p90,best,best_id,median_per_thread\r\n";

void append_board_row(const BoardExportRow& row, std::string* csv) {
  *csv += csv_cell(row.model) + "," + std::to_string(row.spread.count) + "," +
          format_score(row.spread.median) + "," + format_score(row.spread.p10) + "," +
          format_score(row.spread.p90) + "," + format_score(row.spread.best) + "," +
          id_text(row.best_id) + "," + format_score(row.per_thread_median) + "\r\n";
}

// A search as people type it: part of the name the page shows, or of the
// CPU text as a machine reports it ("Intel(R) Core(TM) i5-8600K CPU @
// 3.50GHz"), which the model key's own rule folds into part of the key.
struct Search {
  std::string lowered;  // against the shown name, case aside
  std::string key;      // against the model key
};

Search search_of(const std::string& text) { return {ascii_lower(text), model_key(text)}; }

bool matches_search(const Cache& cache, const ModelGroup& group, const Search& search) {
  if (search.lowered.empty()) return true;
  if (!search.key.empty() && text_of(cache, group.model).find(search.key) != std::string::npos)
    return true;
  return ascii_lower(group.display_name).find(search.lowered) != std::string::npos;
}

// Visits the groups of the filter's version that its model search keeps.
template <typename Visit>
void for_each_group(const Cache& cache, const BoardFilter& filter, Visit visit) {
  if (filter.matches_nothing) return;
  const Search search = search_of(filter.search);
  auto first = cache.groups.lower_bound({filter.version, 0});
  for (auto at = first; at != cache.groups.end() && at->first.first == filter.version; ++at) {
    if (matches_search(cache, at->second, search)) visit(at->second);
  }
}

// One group's row under a filter, counting its held results into `held`.
BoardRow filtered_row(const Cache& cache, const ModelGroup& group, const BoardFilter& filter,
                      std::size_t* held) {
  BoardRow row;
  row.model = group.model;
  std::vector<double> scores;
  std::vector<double> per_thread;
  for (uint32_t slot : group.slots) {
    const CachedResult& result = cache.rows[slot];
    if (!passes_filter(result, filter)) continue;
    if (result.held) {
      ++*held;
      continue;
    }
    scores.push_back(result.score);
    if (result.cpu_threads > 0) {
      per_thread.push_back(result.score / static_cast<double>(result.cpu_threads));
    }
  }
  std::sort(per_thread.begin(), per_thread.end());
  row.spread = spread_of(scores);
  row.per_thread_median = per_thread.empty() ? 0 : median(per_thread);
  return row;
}

uint64_t best_id(const Cache& cache, const ModelGroup& group, const BoardFilter& filter) {
  for (auto slot = group.slots.rbegin(); slot != group.slots.rend(); ++slot) {
    const CachedResult& result = cache.rows[*slot];
    if (!result.held && passes_filter(result, filter)) return result.id;
  }
  return 0;
}

std::vector<const CachedResult*> newest_first(std::vector<const CachedResult*> rows) {
  std::sort(rows.begin(), rows.end(), [](const CachedResult* a, const CachedResult* b) {
    return a->received_ms != b->received_ms ? a->received_ms > b->received_ms : a->id > b->id;
  });
  return rows;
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

std::string board_table(const Cache& cache, const BoardRequest& r, const BoardFilter& filter,
                        const Board& board, const PageSlice& slice) {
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
    const std::string& model = text_of(cache, row.model);
    html += std::string("<tr class=\"model") + (ranked(row) ? "" : " few") + "\">" +
            rank_cell(r, row, i + 1) + "<td class=\"name lead\"><a href=\"" +
            html_attr(model_href(model) + "?version=" + url_component(r.view.version)) + "\">" +
            model_name_html(shown_name(cache, filter.version, row.model)) + "</a></td>" +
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

std::string board_exports(const BoardRequest& r) {
  auto pairs = request_pairs(r);
  pairs.emplace_back("format", "csv");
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

bool passes_filter(const CachedResult& row, const BoardFilter& filter) {
  return (filter.any_os || row.operating_system == filter.operating_system) &&
         (filter.any_compiler || row.compiler == filter.compiler) &&
         (filter.threads == 0 || row.cpu_threads == filter.threads);
}

bool read_board_view(const Params& params, BoardView* view, BadParam* bad) {
  if (!text_param(params, "version", 32, &view->version, bad)) return false;
  if (!view->version.empty() && !is_version(view->version)) {
    *bad = {"version", "a version of the form D.D.D"};
    return false;
  }
  return text_param(params, "os", kMaxText, &view->os, bad) &&
         text_param(params, "compiler", kMaxText, &view->compiler, bad) &&
         int_param(params, "threads", 1, kMaxThreads, 0, &view->threads, bad) &&
         text_param(params, "q", kMaxText, &view->search, bad);
}

bool board_filter(const Cache& cache, BoardView* view, BoardFilter* filter) {
  if (cache.groups.empty()) return false;
  *filter = BoardFilter{};
  filter->version = default_version(cache);
  if (!view->version.empty() && !find_text(cache, view->version, &filter->version)) {
    filter->matches_nothing = true;
  }
  if (view->version.empty()) view->version = text_of(cache, filter->version);
  filter->any_os = view->os.empty();
  if (!filter->any_os && !find_text(cache, view->os, &filter->operating_system)) {
    filter->matches_nothing = true;
  }
  filter->any_compiler = view->compiler.empty();
  if (!filter->any_compiler && !find_text(cache, view->compiler, &filter->compiler)) {
    filter->matches_nothing = true;
  }
  filter->threads = view->threads;
  filter->search = view->search;
  return true;
}

std::vector<std::pair<std::string, std::string>> view_pairs(const BoardView& view) {
  return {{"version", view.version},
          {"os", view.os},
          {"compiler", view.compiler},
          {"threads", view.threads > 0 ? std::to_string(view.threads) : ""},
          {"q", view.search}};
}

Board leaderboard_rows(const Cache& cache, const BoardFilter& filter) {
  Board board;
  bool unfiltered = filter.any_os && filter.any_compiler && filter.threads == 0;
  for_each_group(cache, filter, [&](const ModelGroup& group) {
    std::size_t held = 0;
    BoardRow row;
    if (unfiltered && !group.stale) {
      row.model = group.model;
      row.spread = group.spread;
      row.per_thread_median = group.per_thread_median;
      held = group.held;
    } else {
      row = filtered_row(cache, group, filter, &held);
    }
    board.held += held;
    if (row.spread.count == 0) return;
    row.best_id = best_id(cache, group, filter);
    board.results += row.spread.count;
    board.rows.push_back(row);
  });
  return board;
}

std::vector<const CachedResult*> held_in_board(const Cache& cache, const BoardFilter& filter) {
  std::vector<const CachedResult*> held;
  for_each_group(cache, filter, [&](const ModelGroup& group) {
    if (group.held == 0) return;
    for (uint32_t slot : group.slots) {
      const CachedResult& row = cache.rows[slot];
      if (row.held && passes_filter(row, filter)) held.push_back(&row);
    }
  });
  return newest_first(std::move(held));
}

std::vector<const CachedResult*> held_in_group(const Cache& cache, const ModelGroup& group) {
  std::vector<const CachedResult*> held;
  for (uint32_t slot : group.slots) {
    if (cache.rows[slot].held) held.push_back(&cache.rows[slot]);
  }
  return newest_first(std::move(held));
}

std::string held_line(std::size_t held, std::string_view href) {
  if (held == 0) return "";
  return "<p class=\"held\" id=\"held\"><a id=\"held-link\" href=\"" + std::string(href) + "\">" +
         count_of(held, "result", "results") + " held back.</a> Each has its reason there.</p>";
}

namespace {

// The export of the request's rows, in the page's order: none when there
// are no results at all.
BoardExport export_of(const Cache& cache, BoardRequest* r) {
  BoardExport ex;
  BoardFilter filter;
  if (!board_filter(cache, &r->view, &filter)) return ex;
  Board board = leaderboard_rows(cache, filter);
  sort_rows(cache, &board.rows, *r);
  for (const BoardRow& row : board.rows)
    ex.rows.push_back({text_of(cache, row.model), row.spread, row.per_thread_median, row.best_id});
  return ex;
}

}  // namespace

PageAsk board_request(const Cache& cache, std::string_view raw_query, BoardExport* ex,
                      PageAnswer* refusal) {
  BoardRequest r;
  BadParam bad;
  if (!read_request(raw_query, &r, &bad)) {
    *refusal = bad_request_page(bad);
    return PageAsk::refused;
  }
  if (r.format != "csv") return PageAsk::page;
  *ex = export_of(cache, &r);
  return PageAsk::export_csv;
}

bool board_export_piece(BoardExport* ex, std::size_t max_bytes, std::string* out) {
  const std::size_t start = out->size();
  if (!ex->started) *out += kBoardExportHeader;
  ex->started = true;
  for (; ex->next < ex->rows.size() && out->size() - start < max_bytes; ++ex->next)
    append_board_row(ex->rows[ex->next], out);
  return ex->next < ex->rows.size();
}

PageAnswer leaderboard_page(const Cache& cache, std::string_view raw_query) {
  BoardRequest r;
  BadParam bad;
  if (!read_request(raw_query, &r, &bad)) return bad_request_page(bad);
  if (r.format == "csv") {
    BoardExport ex = export_of(cache, &r);
    std::string csv;
    while (board_export_piece(&ex, std::numeric_limits<std::size_t>::max(), &csv)) {
    }
    return csv_answer("leaderboard.csv", std::move(csv));
  }
  BoardFilter filter;
  if (!board_filter(cache, &r.view, &filter)) return no_results_yet();

  Board board = leaderboard_rows(cache, filter);
  sort_rows(cache, &board.rows, r);
  PageSlice slice;
  if (!page_slice(board.rows.size(), r.page, &slice, &bad)) return bad_request_page(bad);

  std::string body = "<h1>CPU leaderboard</h1>";
  body += summary_line(board.results, " of sarvolin " + html_text(r.view.version) + " in " +
                                          count_of(board.rows.size(), "CPU model", "CPU models"));
  body += held_line(board.held, "/held" + query_string(view_pairs(r.view)));
  body += versions_html(
      cache, versions_newest_first(cache), filter.version,
      [](const std::string& version) { return "/?version=" + url_component(version); },
      [&](TextId version) {
        const auto counted = cache.version_scores.find(version);
        return counted == cache.version_scores.end() ? std::size_t{0} : counted->second.size();
      });
  body += filter_form(cache, r.view, filter.version);
  if (board.rows.empty()) {
    body += "<p class=\"empty\">No results match these filters. <a href=\"/?version=" +
            url_component(r.view.version) + "\">Show every model of this version</a>.</p>";
  } else {
    body += board_table(cache, r, filter, board, slice);
    body += pager_html(slice, [&](int64_t page) {
      auto pairs = request_pairs(r);
      pairs.emplace_back("page", std::to_string(page));
      return "/" + query_string(pairs);
    });
    body += ranking_note(r, board);
  }
  body += board_exports(r);
  body += "<p class=\"version-rule\" id=\"version-rule\">" + html_text(default_version_rule()) +
          "</p>";
  return html_page(200, "Leaderboard", body, kBoardDescription);
}
