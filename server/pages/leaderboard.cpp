// The leaderboard: one row per CPU model of one version.
#include <algorithm>

#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "text.h"
#include "views.h"

namespace {

constexpr int64_t kRowsPerPage = 50;
constexpr int64_t kMaxPage = 1000000;
constexpr int64_t kMaxThreads = 65536;
constexpr std::size_t kMaxText = 255;
constexpr std::size_t kMaxChoices = 100;  // options in one filter list

struct BoardRequest {
  std::string version;  // the text asked for, "" for the newest
  std::string os;
  std::string compiler;
  int64_t threads = 0;
  std::string search;
  std::string sort;
  std::string order;
  int64_t page = 1;
  std::string format;
};

bool read_request(std::string_view raw, BoardRequest* r, BadParam* bad) {
  Params params;
  if (!parse_params(
          raw, {"version", "os", "compiler", "threads", "q", "sort", "order", "page", "format"},
          &params, bad)) {
    return false;
  }
  if (!text_param(params, "version", 32, &r->version, bad)) return false;
  if (!r->version.empty() && !is_version(r->version)) {
    *bad = {"version", "a version of the form D.D.D"};
    return false;
  }
  return text_param(params, "os", kMaxText, &r->os, bad) &&
         text_param(params, "compiler", kMaxText, &r->compiler, bad) &&
         int_param(params, "threads", 1, kMaxThreads, 0, &r->threads, bad) &&
         text_param(params, "q", kMaxText, &r->search, bad) &&
         choice_param(params, "sort", {"median", "model", "count", "spread", "best", "per_thread"},
                      &r->sort, bad) &&
         choice_param(params, "order", {"desc", "asc"}, &r->order, bad) &&
         int_param(params, "page", 1, kMaxPage, 1, &r->page, bad) &&
         choice_param(params, "format", {"html", "csv"}, &r->format, bad);
}

double sort_value(const BoardRow& row, std::string_view sort) {
  if (sort == "count") return static_cast<double>(row.spread.count);
  if (sort == "spread") return row.spread.p90 - row.spread.p10;
  if (sort == "best") return row.spread.best;
  if (sort == "per_thread") return row.per_thread_median;
  return row.spread.median;
}

void sort_rows(const Cache& cache, std::vector<BoardRow>* rows, std::string_view sort,
               bool descending) {
  auto by_model = [&](const BoardRow& a, const BoardRow& b) {
    return text_of(cache, a.model) < text_of(cache, b.model);
  };
  std::stable_sort(rows->begin(), rows->end(), [&](const BoardRow& a, const BoardRow& b) {
    if (sort == "model") return descending ? by_model(b, a) : by_model(a, b);
    double x = sort_value(a, sort);
    double y = sort_value(b, sort);
    if (x != y) return descending ? x > y : x < y;
    return by_model(a, b);
  });
}

// The filter's links keep every other choice of the request.
std::vector<std::pair<std::string, std::string>> request_pairs(const BoardRequest& r) {
  return {{"version", r.version},   {"os", r.os},
          {"compiler", r.compiler}, {"threads", r.threads > 0 ? std::to_string(r.threads) : ""},
          {"q", r.search},          {"sort", r.sort},
          {"order", r.order}};
}

std::string sort_link(const BoardRequest& r, std::string_view column, std::string_view label) {
  BoardRequest next = r;
  next.sort = std::string(column);
  bool active = r.sort == column;
  next.order = active && r.order == "desc" ? "asc" : "desc";
  if (!active && column == "model") next.order = "asc";
  std::string arrow = active ? (r.order == "desc" ? " \xE2\x96\xBC" : " \xE2\x96\xB2") : "";
  return "<a class=\"sort\" data-sort=\"" + std::string(column) + "\" href=\"/" +
         query_string(request_pairs(next)) + "\">" + html_text(label) + arrow + "</a>";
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
            ">" + html_text(value) + " (" + std::to_string(count) + ")</option>";
  }
  return html + "</select></label> ";
}

std::string filter_form(const Cache& cache, const BoardRequest& r, TextId version) {
  static const Facets kNoFacets;
  auto found = cache.facets.find(version);
  const Facets& facets = found == cache.facets.end() ? kNoFacets : found->second;
  std::string html = "<form class=\"filters\" method=\"get\" action=\"/\">";
  html += "<input type=\"hidden\" name=\"version\" value=\"" + html_attr(r.version) + "\">";
  html += "<label>Model <input type=\"search\" name=\"q\" value=\"" + html_attr(r.search) +
          "\" maxlength=\"255\" placeholder=\"e.g. ryzen 7\"></label> ";
  html += select_box(cache, "os", "Operating system", facets.operating_systems, r.os);
  html += select_box(cache, "compiler", "Compiler", facets.compilers, r.compiler);
  html += "<label>Threads <select name=\"threads\"><option value=\"\">any</option>";
  for (const auto& [threads, count] : facets.threads) {
    html += "<option value=\"" + std::to_string(threads) + "\"" +
            (threads == r.threads ? " selected" : "") + ">" + std::to_string(threads) + " (" +
            std::to_string(count) + ")</option>";
  }
  html +=
      "</select></label> <button type=\"submit\">Show</button> "
      "<a href=\"/?version=" +
      url_component(r.version) + "\">clear</a></form>";
  return html;
}

std::string board_csv(const Cache& cache, const std::vector<BoardRow>& rows) {
  std::string csv = "model_key,results,median,p10,p90,best,best_id,median_per_thread\r\n";
  for (const BoardRow& row : rows) {
    csv += csv_cell(text_of(cache, row.model)) + "," + std::to_string(row.spread.count) + "," +
           format_score(row.spread.median) + "," + format_score(row.spread.p10) + "," +
           format_score(row.spread.p90) + "," + format_score(row.spread.best) + "," +
           id_text(row.best_id) + "," + format_score(row.per_thread_median) + "\r\n";
  }
  return csv;
}

std::string versions_line(const Cache& cache, const std::vector<TextId>& versions, TextId shown) {
  if (versions.size() < 2) return "";
  std::string html = "<p class=\"versions\">Other versions: ";
  bool first = true;
  for (TextId version : versions) {
    if (version == shown) continue;
    if (!first) html += ", ";
    first = false;
    const std::string& text = text_of(cache, version);
    html += "<a href=\"/?version=" + url_component(text) + "\">" + html_text(text) + "</a>";
  }
  return html + "</p>";
}

std::string pager(const BoardRequest& r, int64_t pages) {
  if (pages <= 1) return "";
  auto link = [&](int64_t page, std::string_view label, std::string_view rel) {
    auto pairs = request_pairs(r);
    pairs.emplace_back("page", std::to_string(page));
    return "<a rel=\"" + std::string(rel) + "\" href=\"/" + query_string(pairs) + "\">" +
           std::string(label) + "</a>";
  };
  std::string html = "<nav class=\"pager\">";
  if (r.page > 1) html += link(r.page - 1, "&larr; previous", "prev") + " ";
  html += "page " + std::to_string(r.page) + " of " + std::to_string(pages);
  if (r.page < pages) html += " " + link(r.page + 1, "next &rarr;", "next");
  return html + "</nav>";
}

}  // namespace

bool passes_filter(const CachedResult& row, const BoardFilter& filter) {
  return (filter.any_os || row.operating_system == filter.operating_system) &&
         (filter.any_compiler || row.compiler == filter.compiler) &&
         (filter.threads == 0 || row.cpu_threads == filter.threads);
}

Board leaderboard_rows(const Cache& cache, const BoardFilter& filter) {
  Board board;
  if (filter.matches_nothing) return board;
  bool unfiltered = filter.any_os && filter.any_compiler && filter.threads == 0;
  std::string search = ascii_lower(filter.search);
  auto first = cache.groups.lower_bound({filter.version, 0});
  for (auto at = first; at != cache.groups.end() && at->first.first == filter.version; ++at) {
    const ModelGroup& group = at->second;
    if (!search.empty() &&
        ascii_lower(text_of(cache, group.model)).find(search) == std::string::npos) {
      continue;
    }
    BoardRow row;
    row.model = group.model;
    std::size_t held = 0;
    if (unfiltered && !group.stale) {
      row.spread = group.spread;
      row.per_thread_median = group.per_thread_median;
      held = group.held;
    } else {
      std::vector<double> scores;
      std::vector<double> per_thread;
      for (uint32_t slot : group.slots) {
        const CachedResult& result = cache.rows[slot];
        if (!passes_filter(result, filter)) continue;
        if (result.held) {
          held++;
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
    }
    board.held += held;
    if (row.spread.count == 0) continue;
    for (auto slot = group.slots.rbegin(); slot != group.slots.rend(); ++slot) {
      const CachedResult& result = cache.rows[*slot];
      if (!result.held && passes_filter(result, filter)) {
        row.best_id = result.id;
        break;
      }
    }
    board.results += row.spread.count;
    board.rows.push_back(row);
  }
  return board;
}

PageAnswer leaderboard_page(const Cache& cache, std::string_view raw_query) {
  BoardRequest r;
  BadParam bad;
  if (!read_request(raw_query, &r, &bad)) return bad_request_page(bad);

  std::vector<TextId> versions = versions_newest_first(cache);
  if (versions.empty()) {
    if (r.format == "csv") return csv_answer("leaderboard.csv", board_csv(cache, {}));
    return html_page(200, "Leaderboard",
                     "<h1>CPU leaderboard</h1>" + summary_line(0, "") +
                         "<p class=\"empty\">No results yet: run <code>sarvolin</code> and "
                         "answer y to the upload question.</p>");
  }
  BoardFilter filter;
  filter.version = versions.front();
  if (!r.version.empty() && !find_text(cache, r.version, &filter.version)) {
    filter.matches_nothing = true;
  }
  if (r.version.empty()) r.version = text_of(cache, filter.version);
  filter.any_os = r.os.empty();
  if (!filter.any_os && !find_text(cache, r.os, &filter.operating_system)) {
    filter.matches_nothing = true;
  }
  filter.any_compiler = r.compiler.empty();
  if (!filter.any_compiler && !find_text(cache, r.compiler, &filter.compiler)) {
    filter.matches_nothing = true;
  }
  filter.threads = r.threads;
  filter.search = r.search;

  Board board = leaderboard_rows(cache, filter);
  sort_rows(cache, &board.rows, r.sort, r.order == "desc");
  if (r.format == "csv") return csv_answer("leaderboard.csv", board_csv(cache, board.rows));

  auto pages = static_cast<int64_t>((board.rows.size() + kRowsPerPage - 1) / kRowsPerPage);
  if (r.page > std::max<int64_t>(pages, 1)) {
    return bad_request_page({"page", "beyond the last page, " + std::to_string(pages)});
  }

  std::string body = "<h1>CPU leaderboard</h1>";
  body += summary_line(board.results, " of sarvolin " + html_text(r.version) + " in " +
                                          count_of(board.rows.size(), "CPU model", "CPU models"));
  if (board.held > 0) {
    body += "<p class=\"held\" id=\"held\">" + count_of(board.held, "result", "results") +
            " held back.</p>";
  }
  body += versions_line(cache, versions, filter.version);
  body += filter_form(cache, r, filter.version);

  if (board.rows.empty()) {
    body += "<p class=\"empty\">No results match these filters. <a href=\"/?version=" +
            url_component(r.version) + "\">Show every model of this version</a>.</p>";
  } else {
    double scale = 0;
    for (const BoardRow& row : board.rows) scale = std::max(scale, row.spread.p90);
    body += "<table id=\"leaderboard\"><thead><tr><th>#</th><th>" +
            sort_link(r, "model", "CPU model") + "</th><th class=\"num\">" +
            sort_link(r, "count", "Results") + "</th><th class=\"num\">" +
            sort_link(r, "median", "Median score") + "</th><th>" +
            sort_link(r, "spread", "10th-90th percentile") + "</th><th class=\"num\">" +
            sort_link(r, "best", "Best") + "</th><th class=\"num\">" +
            sort_link(r, "per_thread", "Median per thread") + "</th></tr></thead><tbody>";
    std::size_t begin = static_cast<std::size_t>((r.page - 1) * kRowsPerPage);
    std::size_t end = std::min(board.rows.size(), begin + static_cast<std::size_t>(kRowsPerPage));
    for (std::size_t i = begin; i < end; ++i) {
      const BoardRow& row = board.rows[i];
      const std::string& model = text_of(cache, row.model);
      body += "<tr class=\"model\"><td class=\"num\">" + std::to_string(i + 1) +
              "</td><td class=\"name\"><a href=\"" +
              html_attr(model_href(model) + "?version=" + url_component(r.version)) + "\">" +
              model_name_html(model) + "</a></td><td class=\"num count\">" +
              std::to_string(row.spread.count) + "</td><td class=\"num median\">" +
              format_score(row.spread.median) + "</td><td>" + spread_bar_svg(row.spread, scale) +
              "</td><td class=\"num best\"><a href=\"" + result_href(row.best_id) + "\">" +
              format_score(row.spread.best) + "</a></td><td class=\"num per-thread\">" +
              format_score(row.per_thread_median) + "</td></tr>";
    }
    body += "</tbody></table>";
    body += pager(r, pages);
  }
  auto pairs = request_pairs(r);
  pairs.emplace_back("format", "csv");
  std::vector<std::pair<std::string, std::string>> api = {
      {"version", r.version},
      {"os", r.os},
      {"compiler", r.compiler},
      {"threads", r.threads > 0 ? std::to_string(r.threads) : ""},
      {"cpu", r.search}};
  body += "<p class=\"exports\"><a href=\"/" + query_string(pairs) +
          "\">Download as CSV</a> &middot; <a href=\"/api/v1/submissions" + query_string(api) +
          "\">the results as JSON</a></p>";
  return html_page(200, "Leaderboard", body);
}
