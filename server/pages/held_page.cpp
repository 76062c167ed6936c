// The held-back results behind a leaderboard's or a model page's "N results
// held back": each with its reason, beside the rule that held it.
#include <climits>
#include <cmath>
#include <map>
#include <set>

#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "page_reads.h"
#include "version_order.h"
#include "views.h"

namespace {

// How many held rows one page may read past those it shows, when the
// model search leaves rows out: the page then ends early, its "next" link
// going on from the last row read, so that a search no held row matches
// costs a bounded walk per request.
constexpr int kMaxHeldExamined = 2000;

struct HeldRequest {
  BoardView view;  // the leaderboard's choices
  bool has_model = false;
  std::string model;  // or one model's key
  // The keyset cursor: the page starts after the row (before_ms, before),
  // the last one the page before it read; 0 for the first page.
  int64_t before_ms = 0;
  uint64_t before_id = 0;
};

bool read_request(std::string_view raw, HeldRequest* r, BadParam* bad) {
  Params params;
  std::string before;
  if (!parse_params(raw, {"version", "os", "compiler", "threads", "q", "model", "before",
                          "before_ms"},
                    &params, bad) ||
      !read_board_view(params, &r->view, bad) ||
      !text_param(params, "before", 13, &before, bad) ||
      !int_param(params, "before_ms", 1, INT64_MAX, 0, &r->before_ms, bad)) {
    return false;
  }
  if ((r->before_ms == 0) != before.empty() ||
      (!before.empty() && !parse_id_text(before, &r->before_id))) {
    *bad = {"before", "a result's id, with before_ms its arrival"};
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

// A model's shown name and its median over its counted results.
struct ModelFacts {
  std::string name;
  bool has_median = false;
  double median = 0;
};

bool model_facts(const OpenStore& db, const std::string& version, const std::string& model,
                 std::map<std::string, ModelFacts>* known) {
  if (known->count(model) != 0) return true;
  ModelFacts facts;
  std::vector<double> middle;
  const GroupKey key{version, model, GroupKind::model, "", 0};
  GroupSummary group;
  const StoreStatus status = db.ops->group(db.store, key, &group);
  if (!read_ok(status) || !read_shown_name(db, version, model, &facts.name))
    return false;
  if (status.code == StoreCode::ok && group.counted > 0) {
    if (!read_found(db.ops->percentiles(db.store, key, {50}, &middle))) return false;
    facts.has_median = true;
    facts.median = middle[0];
  }
  (*known)[model] = facts;
  return true;
}

std::string held_table(const std::vector<StoredResult>& held,
                       const std::map<std::string, ModelFacts>& facts) {
  std::string html =
      "<table id=\"held-results\" class=\"cards\"><thead><tr><th>CPU model</th><th>Result</th>"
      "<th class=\"num\">Score</th><th class=\"num\">Model median</th><th>Received</th>"
      "<th>Reason</th></tr></thead><tbody>";
  for (const StoredResult& row : held) {
    const ModelFacts& of = facts.at(row.model_key);
    const std::string& version = row.submission.sarvolin_version;
    html += "<tr class=\"held-result\"><td class=\"lead\"><a href=\"" +
            html_attr(model_href(row.model_key) + "?version=" + url_component(version)) + "\">" +
            model_name_html(of.name) + "</a></td>" +
            labelled_cell("id", "Result",
                          "<a href=\"" + result_href(row.id) + "\">" + id_text(row.id) + "</a>") +
            labelled_cell("num score", "Score", format_score(row.submission.score)) +
            labelled_cell("num", "Model median", of.has_median ? format_score(of.median) : "none") +
            labelled_cell("", "Received", format_time_utc(row.received_ms)) +
            "<td class=\"reason\">" + html_text(row.held_reason) + "</td></tr>";
  }
  return table_box("the held-back results, scrolls sideways", html + "</tbody></table>");
}

// What the listing covers, in words, the link back to where it came from,
// and the page of held results read.
struct HeldScope {
  std::string what;  // HTML
  std::string back;  // the page whose count this lists, ready for an attribute
  std::string back_label = "the leaderboard";
  int64_t total = 0;                  // held results in the scope
  std::vector<StoredResult> held;     // this page's, newest first
  std::set<std::string> models;       // the models the search keeps; empty: every one
  bool searched = false;
  bool more = false;                  // rows may follow the last one read
  StoredResult last_read;             // where the next page starts
};

// The page's rows of `query`, along the version's held index from the
// request's cursor, keeping those of the scope's models.
bool read_held(const OpenStore& db, const HeldRequest& r, HeldQuery query, HeldScope* scope) {
  query.before_ms = r.before_ms;
  query.before_id = r.before_id;
  int examined = 0;
  while (static_cast<int64_t>(scope->held.size()) < kRowsPerPage && examined < kMaxHeldExamined) {
    query.limit = static_cast<int>(kRowsPerPage + 1 - static_cast<int64_t>(scope->held.size()));
    std::vector<StoredResult> rows;
    if (!read_found(db.ops->held_list(db.store, query, &rows))) return false;
    scope->more = rows.size() == static_cast<std::size_t>(query.limit);
    for (StoredResult& row : rows) {
      if (static_cast<int64_t>(scope->held.size()) == kRowsPerPage) break;
      ++examined;
      scope->last_read = row;
      if (!scope->searched || scope->models.count(row.model_key) != 0)
        scope->held.push_back(std::move(row));
    }
    if (!scope->more) break;
    query.before_ms = scope->last_read.received_ms;
    query.before_id = scope->last_read.id;
  }
  return true;
}

// The newest version with results, "" when there is none.
bool newest_version(const OpenStore& db, std::string* out) {
  std::vector<VersionTotals> versions;
  if (!read_found(db.ops->versions(db.store, &versions))) return false;
  out->clear();
  for (const VersionTotals& v : versions) {
    if (v.counted + v.held > 0 && (out->empty() || version_less(*out, v.version))) *out = v.version;
  }
  return true;
}

bool model_scope(const OpenStore& db, HeldRequest* r, HeldScope* scope, PageAnswer* refusal) {
  std::string version = r->view.version;
  if (version.empty() && !newest_version(db, &version)) {
    *refusal = unreadable_page();
    return false;
  }
  GroupSummary group;
  const GroupKey key{version, r->model, GroupKind::model, "", 0};
  const bool can_exist = !version.empty() && could_be_model_key(r->model);
  const StoreStatus status = can_exist ? db.ops->group(db.store, key, &group)
                                       : StoreStatus{StoreCode::not_found, "", 0};
  if (!read_ok(status)) {
    *refusal = unreadable_page();
    return false;
  }
  if (status.code != StoreCode::ok || group.counted + group.held == 0) {
    *refusal =
        not_found_page("No results of the CPU model \"" + r->model + "\" with that version.");
    return false;
  }
  r->view.version = version;
  std::string name;
  if (!read_shown_name(db, version, r->model, &name)) {
    *refusal = unreadable_page();
    return false;
  }
  scope->what = " of " + model_name_html(name) + " with sarvolin " + html_text(r->view.version);
  scope->back = html_attr(model_href(r->model) + "?version=" + url_component(r->view.version));
  scope->back_label = "this model's page";
  scope->total = group.held;
  HeldQuery query;
  query.version = version;
  query.model_key = r->model;
  if (!read_held(db, *r, query, scope)) {
    *refusal = unreadable_page();
    return false;
  }
  return true;
}

bool board_scope(const OpenStore& db, HeldRequest* r, HeldScope* scope) {
  StoreBoard board;
  if (!read_board(db, r->view, &board, false)) return false;
  if (board.version.empty()) return true;
  r->view.version = board.version;
  scope->what = " of sarvolin " + html_text(r->view.version);
  if (!r->view.search.empty())
    scope->what += ", models matching \"" + html_text(r->view.search) + "\"";
  if (!r->view.os.empty()) scope->what += ", on " + html_text(r->view.os);
  if (!r->view.compiler.empty()) scope->what += ", built with " + html_text(r->view.compiler);
  if (r->view.threads != 0) scope->what += ", " + std::to_string(r->view.threads) + " threads";
  scope->back = "/" + query_string(view_pairs(r->view));
  scope->searched = !r->view.search.empty();
  for (const StoreBoardRow& row : board.rows) {
    if (!search_keeps(r->view.search, row.model_key, row.name)) continue;
    scope->total += row.figures.held;
    if (row.figures.held > 0) scope->models.insert(row.model_key);
  }
  if (scope->total == 0) return true;
  HeldQuery query;
  query.version = board.version;
  query.os = r->view.os;
  query.compiler = r->view.compiler;
  query.threads = r->view.threads;
  return read_held(db, *r, query, scope);
}

// The link to the page after this one, attribute-ready.
std::string next_href(const HeldRequest& r, const StoredResult& last) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (r.has_model) {
    return held_href(r.view.version, r.model) + "&amp;before=" + id_text(last.id) +
           "&amp;before_ms=" + std::to_string(last.received_ms);
  }
  pairs = view_pairs(r.view);
  pairs.emplace_back("before", id_text(last.id));
  pairs.emplace_back("before_ms", std::to_string(last.received_ms));
  return "/held" + query_string(pairs);
}

std::string first_href(const HeldRequest& r) {
  return r.has_model ? held_href(r.view.version, r.model) : "/held" + query_string(view_pairs(r.view));
}

std::string held_pager(const HeldRequest& r, const HeldScope& scope) {
  const bool first = r.before_ms == 0;
  if (first && !scope.more) return "";
  std::string html = "<nav class=\"pager\">";
  if (!first) html += "<a rel=\"first\" href=\"" + first_href(r) + "\">&larr; first page</a>";
  if (!first && scope.more) html += " &middot; ";
  if (scope.more)
    html += "<a rel=\"next\" href=\"" + next_href(r, scope.last_read) + "\">next &rarr;</a>";
  return html + "</nav>";
}

}  // namespace

// The result is attribute-ready, with &amp; between the parameters, so the pager can append its
// page parameter in the same form.
std::string held_href(std::string_view version, std::string_view model_key) {
  // Spelled out: query_string leaves out empty values, and an empty key is
  // a model of its own.
  return "/held?version=" + url_component(version) + "&amp;model=" + url_component(model_key);
}

PageAnswer held_page(const OpenStore& db, std::string_view raw_query) {
  HeldRequest r;
  BadParam bad;
  if (!read_request(raw_query, &r, &bad)) return bad_request_page(bad);
  HeldScope scope;
  PageAnswer refusal;
  if (r.has_model) {
    if (!model_scope(db, &r, &scope, &refusal)) return refusal;
  } else if (!board_scope(db, &r, &scope)) {
    return unreadable_page();
  }
  std::map<std::string, ModelFacts> facts;
  for (const StoredResult& row : scope.held) {
    if (!model_facts(db, row.submission.sarvolin_version, row.model_key, &facts))
      return unreadable_page();
  }

  std::string body = "<h1>Held-back results</h1>";
  body += "<p class=\"summary\" id=\"summary\">" +
          count_of(static_cast<std::size_t>(scope.total), "result", "results") + scope.what +
          " held back.</p>";
  body += "<p class=\"back\"><a id=\"back\" href=\"" + (scope.back.empty() ? "/" : scope.back) +
          "\">&larr; back to " + scope.back_label + "</a></p>";
  if (scope.held.empty()) {
    body += "<p class=\"empty\">No result here is held back" +
            std::string(r.before_ms != 0 ? " after the last page" : "") + ".</p>";
  } else {
    body += held_table(scope.held, facts);
  }
  body += held_pager(r, scope);
  body += kRule;
  return html_page(200, "Held-back results", body,
                   "sarvolin CPU benchmark results held back from the leaderboard, each with the "
                   "reason the hold-back rule gives, and the rule itself.");
}
