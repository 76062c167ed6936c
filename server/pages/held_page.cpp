// The held-back results behind a leaderboard's or a model page's "N results
// held back": each with its reason, beside the rule that held it.
#include <cmath>

#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "views.h"

namespace {

struct HeldRequest {
  BoardView view;  // the leaderboard's choices
  bool has_model = false;
  std::string model;  // or one model's key
  int64_t page = 1;
};

bool read_request(std::string_view raw, HeldRequest* r, BadParam* bad) {
  Params params;
  if (!parse_params(raw, {"version", "os", "compiler", "threads", "q", "model", "page"}, &params,
                    bad) ||
      !read_board_view(params, &r->view, bad) ||
      !int_param(params, "page", 1, kMaxPage, 1, &r->page, bad)) {
    return false;
  }
  // A model key may be empty (a CPU text that folded to nothing), so its
  // presence counts, not its value.
  for (const auto& [name, value] : params.items) {
    if (name == "model") {
      r->has_model = true;
      r->model = value;
    }
  }
  if (r->has_model && (!r->view.os.empty() || !r->view.compiler.empty() || r->view.threads != 0 ||
                       !r->view.search.empty())) {
    *bad = {"model", "either one model or the leaderboard's filters, not both"};
    return false;
  }
  return true;
}

// The rule of server/core/hold_back, said for the people it affects.
constexpr const char* kRule =
    "<h2>Why results are held back</h2><div class=\"rule\" id=\"rule\"><p>A result is held back "
    "when it cannot be right, when it is far from what its model usually scores, or when it is "
    "far beyond what the threads of any machine of its version do:</p><ul>"
    "<li>its processor reports more cores than threads, which no processor has; or</li>"
    "<li>its model already has at least 10 earlier results with the same sarvolin version that "
    "are not held back, and "
    "its score is more than 6 spreads away from their median, above or below. The spread is "
    "1.4826 times the median of the scores' distances from that median (for scores that vary "
    "normally, this is their standard deviation), but at least 5 % of the median; or</li>"
    "<li id=\"rule-ceiling\">its score per thread (the score divided by its threads) is more "
    "than 4 times the highest per-thread median of this version's models that have at least 10 "
    "results each (at least 3 such models are needed; a model's results of each thread count "
    "give a median of their own, which the writer reads from the figures it keeps beside the "
    "results every few minutes; a version without 3 such models, a new or a made-up one, is "
    "judged by the newest version that has them). This holds a made-up score even on a model's "
    "first result, which the rule before cannot judge. No ordinary machine comes near: the "
    "fastest threads of a version score well under twice that median.</li></ul>"
    "<p>The median and the median distance are used rather than the mean and the standard "
    "deviation because a few false scores would move those far enough to hide themselves. A "
    "score far below its model's is held as well as one far above: either usually means a wrong "
    "model text or a broken run, and would skew the model's figures.</p><p>The site's operator "
    "may also hold a result back, with a reason of their own, and release it again; the rule "
    "never releases such a result.</p><p>A held-back result "
    "keeps its own page, but is left out of the leaderboard, the medians, the charts' counts and "
    "the percentiles.</p></div>";

std::string held_table(const Cache& cache, const std::vector<const CachedResult*>& held,
                       const PageSlice& slice) {
  std::string html =
      "<table id=\"held-results\" class=\"cards\"><thead><tr><th>CPU model</th><th>Result</th>"
      "<th class=\"num\">Score</th><th class=\"num\">Model median</th><th>Received</th>"
      "<th>Reason</th></tr></thead><tbody>";
  for (std::size_t i = slice.begin; i < slice.end; ++i) {
    const CachedResult& row = *held[i];
    auto group = cache.groups.find({row.version, row.model});
    bool has_median = group != cache.groups.end() && group->second.spread.count > 0;
    const std::string& model = text_of(cache, row.model);
    html +=
        "<tr class=\"held-result\"><td class=\"lead\"><a href=\"" +
        html_attr(model_href(model) + "?version=" + url_component(text_of(cache, row.version))) +
        "\">" + model_name_html(shown_name(cache, row.version, row.model)) + "</a></td>" +
        labelled_cell("id", "Result",
                      "<a href=\"" + result_href(row.id) + "\">" + id_text(row.id) + "</a>") +
        labelled_cell("num score", "Score", format_score(row.score)) +
        labelled_cell("num", "Model median",
                      has_median ? format_score(group->second.spread.median) : "none") +
        labelled_cell("", "Received", format_time_utc(row.received_ms)) +
        "<td class=\"reason\">" + html_text(text_of(cache, row.held_reason)) + "</td></tr>";
  }
  return table_box("the held-back results, scrolls sideways", html + "</tbody></table>");
}

// What the listing covers, in words, and the link back to where it came from.
struct HeldScope {
  std::string what;  // HTML
  std::string back;  // the page whose count this lists, ready for an attribute
  std::string back_label = "the leaderboard";
  std::vector<const CachedResult*> held;
};

bool model_scope(const Cache& cache, HeldRequest* r, HeldScope* scope, PageAnswer* refusal) {
  TextId model = 0;
  std::vector<TextId> versions = versions_newest_first(cache);
  TextId version = versions.empty() ? 0 : versions.front();
  bool found = find_text(cache, r->model, &model) && !versions.empty() &&
               (r->view.version.empty() || find_text(cache, r->view.version, &version));
  auto group = found ? cache.groups.find({version, model}) : cache.groups.end();
  if (group == cache.groups.end()) {
    *refusal =
        not_found_page("No results of the CPU model \"" + r->model + "\" with that version.");
    return false;
  }
  r->view.version = text_of(cache, version);
  scope->what = " of " + model_name_html(shown_name(cache, version, model)) + " with sarvolin " +
                html_text(r->view.version);
  scope->back = html_attr(model_href(r->model) + "?version=" + url_component(r->view.version));
  scope->held = held_in_group(cache, group->second);
  scope->back_label = "this model's page";
  return true;
}

void board_scope(const Cache& cache, HeldRequest* r, HeldScope* scope) {
  BoardFilter filter;
  if (!board_filter(cache, &r->view, &filter)) return;
  scope->what = " of sarvolin " + html_text(r->view.version);
  if (!r->view.search.empty())
    scope->what += ", models matching \"" + html_text(r->view.search) + "\"";
  if (!r->view.os.empty()) scope->what += ", on " + html_text(r->view.os);
  if (!r->view.compiler.empty()) scope->what += ", built with " + html_text(r->view.compiler);
  if (r->view.threads != 0) scope->what += ", " + std::to_string(r->view.threads) + " threads";
  scope->back = "/" + query_string(view_pairs(r->view));
  scope->held = held_in_board(cache, filter);
}

}  // namespace

std::string held_href(std::string_view version, std::string_view model_key) {
  // Spelled out: query_string leaves out empty values, and an empty key is
  // a model of its own.
  return "/held?version=" + url_component(version) + "&amp;model=" + url_component(model_key);
}

PageAnswer held_page(const Cache& cache, std::string_view raw_query) {
  HeldRequest r;
  BadParam bad;
  if (!read_request(raw_query, &r, &bad)) return bad_request_page(bad);
  HeldScope scope;
  PageAnswer refusal;
  if (r.has_model) {
    if (!model_scope(cache, &r, &scope, &refusal)) return refusal;
  } else {
    board_scope(cache, &r, &scope);
  }
  PageSlice slice;
  if (!page_slice(scope.held.size(), r.page, &slice, &bad)) return bad_request_page(bad);

  std::string body = "<h1>Held-back results</h1>";
  body += "<p class=\"summary\" id=\"summary\">" +
          count_of(scope.held.size(), "result", "results") + scope.what + " held back.</p>";
  body += "<p class=\"back\"><a id=\"back\" href=\"" + (scope.back.empty() ? "/" : scope.back) +
          "\">&larr; back to " + scope.back_label + "</a></p>";
  if (scope.held.empty()) {
    body += "<p class=\"empty\">No result here is held back.</p>";
  } else {
    body += held_table(cache, scope.held, slice);
    body += pager_html(slice, [&](int64_t page) {
      if (r.has_model)
        return held_href(r.view.version, r.model) + "&amp;page=" + std::to_string(page);
      auto pairs = view_pairs(r.view);
      pairs.emplace_back("page", std::to_string(page));
      return "/held" + query_string(pairs);
    });
  }
  body += kRule;
  return html_page(200, "Held-back results", body,
                   "sarvolin CPU benchmark results held back from the leaderboard, each with the "
                   "reason the hold-back rule gives, and the rule itself.");
}
