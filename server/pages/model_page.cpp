// One CPU model: its results, a histogram, and the spread by operating
// system, compiler and memory size, with one result's place in each.
#include <algorithm>
#include <functional>
#include <map>

#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "log.h"
#include "names.h"
#include "text.h"
#include "views.h"

namespace {

struct ModelRequest {
  std::string version;
  bool has_highlight = false;
  uint64_t highlight = 0;
  std::string sort;
  std::string order;
  int64_t page = 0;  // 0: not asked for; the highlighted result's page, else the first
  std::string format;
};

bool read_request(std::string_view raw, ModelRequest* r, BadParam* bad) {
  Params params;
  if (!parse_params(raw, {"version", "highlight", "sort", "order", "page", "format"}, &params,
                    bad)) {
    return false;
  }
  if (!text_param(params, "version", 32, &r->version, bad)) return false;
  if (!r->version.empty() && !is_version(r->version)) {
    *bad = {"version", "a version of the form D.D.D"};
    return false;
  }
  if (const std::string* text = param(params, "highlight")) {
    if (!parse_id_text(*text, &r->highlight)) {
      *bad = {"highlight", "a result id of 13 letters and digits"};
      return false;
    }
    r->has_highlight = true;
  }
  return choice_param(params, "sort", {"score", "received", "threads", "memory"}, &r->sort, bad) &&
         choice_param(params, "order", {"desc", "asc"}, &r->order, bad) &&
         int_param(params, "page", 1, kMaxPage, 0, &r->page, bad) &&
         choice_param(params, "format", {"html", "csv"}, &r->format, bad);
}

std::string memory_label(int64_t gib) {
  if (gib < 1) return "under 1 GiB";
  return std::to_string(gib) + " GiB";
}

// One way of splitting a model's results into subgroups (the cache keeps
// each subgroup's figures), and the subgroup's label.
struct Split {
  const char* key;
  const char* title;
  const char* column;
  SplitBy by;
  std::string (*label)(const Cache& cache, int64_t subgroup);
};

const Split kSplits[] = {
    {"os", "By operating system", "Operating system", SplitBy::operating_system,
     [](const Cache& c, int64_t g) { return text_of(c, static_cast<TextId>(g)); }},
    {"compiler", "By compiler", "Compiler", SplitBy::compiler,
     [](const Cache& c, int64_t g) { return text_of(c, static_cast<TextId>(g)); }},
    {"memory", "By memory size", "Memory", SplitBy::memory,
     [](const Cache&, int64_t g) { return memory_label(g); }},
};

std::string split_table(const Cache& cache, const Split& split, const ModelGroup& group,
                        const CachedResult* highlight) {
  auto by = static_cast<std::size_t>(split.by);
  int64_t mine = highlight != nullptr ? split_subgroup(split.by, *highlight) : 0;
  std::string html = "<table class=\"split cards\" id=\"split-" + std::string(split.key) +
                     "\"><thead><tr><th>" + std::string(split.column) +
                     "</th><th class=\"num\">Results</th><th class=\"num\">Median</th>"
                     "<th class=\"num\">10th</th><th class=\"num\">90th</th>"
                     "<th class=\"num\">Best</th>" +
                     (highlight != nullptr ? "<th>This result</th>" : "") + "</tr></thead><tbody>";
  for (const auto& [subgroup, spread] : group.splits[by]) {
    bool is_mine = highlight != nullptr && subgroup == mine;
    html += std::string("<tr") + (is_mine ? " class=\"mine\"" : "") + "><td class=\"lead\">" +
            html_text(split.label(cache, subgroup)) + "</td>" +
            labelled_cell("num", "Results", format_count(spread.count)) +
            labelled_cell("num", "Median", format_score(spread.median)) +
            labelled_cell("num", "10th", format_score(spread.p10)) +
            labelled_cell("num", "90th", format_score(spread.p90)) +
            labelled_cell("num", "Best", format_score(spread.best));
    if (highlight != nullptr) {
      std::string place;
      if (is_mine) {
        const std::vector<double>& scores = group.split_scores[by].at(subgroup);
        if (scores.size() < kMinResultsForRank) {
          place = "fewer than " + std::to_string(kMinResultsForRank) + " results: no percentile";
        } else {
          place = ordinal_percentile(percentile_rank(scores, highlight->score)) + " percentile";
        }
      }
      html += place.empty() ? "<td class=\"place\"></td>"
                            : labelled_cell("place", "This result", place);
    }
    html += "</tr>";
  }
  return "<h3>" + std::string(split.title) + "</h3>" +
         table_box(std::string(split.title) + ", scrolls sideways", html + "</tbody></table>");
}

ListingOrder listing_order(std::string_view sort) {
  if (sort == "received") return ListingOrder::received;
  if (sort == "threads") return ListingOrder::threads;
  if (sort == "memory") return ListingOrder::memory;
  return ListingOrder::score;
}

constexpr const char* kExportHeader =
    "id,cpu,model_key,cpu_cores,cpu_threads,memory_mb,operating_system,compiler,"
    "sarvolin_version,score,duration_ms,received_ms\r\n";

void append_export_row(const StoredResult& r, std::string* csv) {
  const Submission& sub = r.submission;
  *csv += id_text(r.id) + "," + csv_cell(sub.cpu) + "," + csv_cell(r.model_key) + "," +
          std::to_string(sub.cpu_cores) + "," + std::to_string(sub.cpu_threads) + "," +
          std::to_string(sub.memory_mb) + "," + csv_cell(sub.operating_system) + "," +
          csv_cell(sub.compiler) + "," + csv_cell(sub.sarvolin_version) + "," +
          format_score(sub.score) + "," + std::to_string(sub.duration_ms) + "," +
          std::to_string(r.received_ms) + "\r\n";
}

// Rows an export reads from the store at a time.
constexpr int kExportBatch = 500;

ModelOrder model_order(std::string_view sort) {
  if (sort == "received") return ModelOrder::received;
  if (sort == "threads") return ModelOrder::threads;
  if (sort == "memory") return ModelOrder::memory;
  return ModelOrder::score;
}

std::string link_with(const std::string& base, const ModelRequest& r,
                      std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"version", r.version}, {"highlight", r.has_highlight ? id_text(r.highlight) : ""}};
  for (auto& pair : extra) pairs.push_back(std::move(pair));
  return html_attr(base) + query_string(pairs);
}

// What the page is about, once the request has been checked against the cache.
struct ModelView {
  std::string model;  // the key
  std::string base;   // the page's path
  std::vector<TextId> versions;
  TextId version = 0;
  const ModelGroup* group = nullptr;
  const CachedResult* highlight = nullptr;
};

// Finds the model, its version and the highlighted result; an answer to
// send instead when one of them is not there.
bool find_view(const Cache& cache, std::string_view encoded_model, ModelRequest* r, ModelView* v,
               PageAnswer* refusal) {
  TextId model_id = 0;
  if (!percent_decode(encoded_model, false, &v->model) || !find_text(cache, v->model, &model_id)) {
    *refusal = not_found_page("No results of the CPU model \"" + v->model + "\".");
    return false;
  }
  for (TextId version : versions_newest_first(cache)) {
    if (cache.groups.count({version, model_id}) != 0) v->versions.push_back(version);
  }
  if (v->versions.empty()) {
    *refusal = not_found_page("No results of the CPU model \"" + v->model + "\".");
    return false;
  }
  v->version = v->versions.front();
  auto group_at = cache.groups.end();
  if (r->version.empty() || find_text(cache, r->version, &v->version)) {
    group_at = cache.groups.find({v->version, model_id});
  }
  if (group_at == cache.groups.end()) {
    *refusal = not_found_page("No results of " + v->model + " with sarvolin " + r->version + ".");
    return false;
  }
  r->version = text_of(cache, v->version);
  v->group = &group_at->second;
  v->base = model_href(v->model);
  if (!r->has_highlight) return true;
  v->highlight = cache_find(cache, r->highlight);
  if (v->highlight == nullptr) {
    *refusal = not_found_page("There is no result with the id " + id_text(r->highlight) + ".");
    return false;
  }
  if (v->highlight->model != model_id || v->highlight->version != v->version ||
      v->highlight->held) {
    *refusal = bad_request_page(
        {"highlight", "the result is not a counted result of this model and version"});
    return false;
  }
  return true;
}

// The request and its view, or the page to send instead.
bool read_view(const Cache& cache, std::string_view encoded_model, std::string_view raw_query,
               ModelRequest* r, ModelView* v, PageAnswer* refusal) {
  BadParam bad;
  if (!read_request(raw_query, r, &bad)) {
    *refusal = bad_request_page(bad);
    return false;
  }
  return find_view(cache, encoded_model, r, v, refusal);
}

ModelExport export_of(const Cache& cache, const ModelRequest& r, const ModelView& v) {
  ModelExport ex;
  ex.version = r.version;
  ex.model_key = text_of(cache, v.group->model);
  ex.order = model_order(r.sort);
  ex.descending = r.order == "desc";
  return ex;
}

std::string heading(const Cache& cache, const ModelRequest& r, const ModelView& v) {
  const std::string& name = shown_name(cache, v.version, v.group->model);
  const std::size_t counted = v.group->scores.size();
  std::string html = "<h1>" + model_name_html(name) + "</h1>";
  html +=
      "<p class=\"model-key\">Results grouped under the model key " +
      (v.model.empty() ? std::string("that is empty") : "<code>" + html_text(v.model) + "</code>") +
      ".</p>";
  html += summary_line(counted, " of this model with sarvolin " + html_text(r.version));
  html += held_line(v.group->held, held_href(r.version, v.model));
  std::vector<std::pair<std::string, std::size_t>> versions;
  for (TextId version : v.versions) {
    const auto group = cache.groups.find({version, v.group->model});
    versions.emplace_back(text_of(cache, version),
                          group == cache.groups.end() ? std::size_t{0} : group->second.scores.size());
  }
  html += versions_html(versions, text_of(cache, v.version), [&](const std::string& version) {
    return v.base + "?version=" + url_component(version);
  });
  return html;
}

std::string figures(const Spread& spread) {
  std::string html = "<dl class=\"figures\" id=\"figures\"><dt>Median</dt><dd id=\"median\">" +
                     format_score(spread.median) + "</dd><dt>10th percentile</dt><dd>" +
                     format_score(spread.p10) + "</dd><dt>90th percentile</dt><dd>" +
                     format_score(spread.p90) + "</dd><dt>Best</dt><dd>" +
                     format_score(spread.best) + "</dd></dl>";
  return html;
}

std::string chart(const ModelView& v, const std::vector<double>& scores, double middle) {
  const double* marked = v.highlight != nullptr ? &v.highlight->score : nullptr;
  return score_chart_svg(scores, middle, marked,
                         "the scores of " + std::to_string(scores.size()) + " results" +
                             (marked != nullptr ? "; the highlighted result is marked" : "")) +
         score_chart_legend(scores.size(), middle, marked, false);
}

std::string results_table(const Cache& cache, const ModelRequest& r, const ModelView& v,
                          const Listing& listing, const PageSlice& slice) {
  auto heading_link = [&](std::string_view column, std::string_view label) {
    bool active = r.sort == column;
    return sort_link_html(
        column, label, active, r.order == "desc",
        link_with(v.base, r,
                  {{"sort", std::string(column)}, {"order", next_order(active, r.order, "desc")}}));
  };
  // The table is a form: ticking results and pressing the button compares them.
  std::string html =
      "<table class=\"results cards\" id=\"results\"><thead><tr><th><span "
      "class=\"visually-hidden\">Compare</span></th><th>Result</th><th class=\"num\">" +
      heading_link("score", "Score") + "</th><th class=\"num\">" +
      heading_link("threads", "Threads") + "</th><th class=\"num\">" +
      heading_link("memory", "Memory (MB)") +
      "</th><th>Operating system</th><th>Compiler</th><th>" + heading_link("received", "Received") +
      "</th></tr></thead><tbody>";
  for (std::size_t i = slice.begin; i < slice.end; ++i) {
    const CachedResult* row = &listing_row(listing, i);
    bool mine = v.highlight == row;
    std::string id = id_text(row->id);
    html += std::string("<tr") + (mine ? " class=\"mine\"" : "") +
            "><td class=\"pick\"><input type=\"checkbox\" name=\"ids\" value=\"" + id +
            "\" aria-label=\"compare " + id + "\"" + (mine ? " checked" : "") +
            "></td><td class=\"id\"><a href=\"" + result_href(row->id) + "\">" + id +
            "</a></td>" + labelled_cell("num score", "Score", format_score(row->score)) +
            labelled_cell("num", "Threads", std::to_string(row->cpu_threads)) +
            labelled_cell("num", "Memory (MB)", std::to_string(row->memory_mb)) +
            labelled_cell("", "OS", html_text(text_of(cache, row->operating_system))) +
            labelled_cell("", "Compiler", html_text(text_of(cache, row->compiler))) +
            labelled_cell("", "Received", format_time_utc(row->received_ms)) + "</tr>";
  }
  html = "<h2>Results</h2><form class=\"choose\" id=\"choose\" method=\"get\" "
         "action=\"/compare\">" +
         table_box("the model's results, scrolls sideways", html + "</tbody></table>") +
         "<p><button type=\"submit\" id=\"compare-chosen\">Compare the "
         "chosen results</button> <span class=\"hint\">(2 to 8)</span></p></form>";
  return html + pager_html(slice, [&](int64_t page) {
           return link_with(v.base, r,
                            {{"sort", r.sort}, {"order", r.order}, {"page", std::to_string(page)}});
         });
}

std::string model_description(const std::string& name, const std::string& version,
                              std::size_t counted) {
  return (name.empty() ? std::string("A CPU model") : name) + " in the sarvolin CPU benchmark " +
         version + ": the spread of its " + count_of(counted, "result", "results") +
         ", split by operating system, compiler and memory.";
}

std::string exports(const ModelRequest& r, const ModelView& v) {
  return "<p class=\"exports\"><a href=\"" + link_with(v.base, r, {{"format", "csv"}}) +
         "\">Download as CSV</a> &middot; <a href=\"/api/v1/submissions" +
         query_string({{"version", r.version}}) + "\">every result of this version as JSON</a></p>";
}

}  // namespace

PageAsk model_request(const Cache& cache, std::string_view encoded_model,
                       std::string_view raw_query, ModelExport* ex, PageAnswer* refusal) {
  ModelRequest r;
  ModelView v;
  if (!read_view(cache, encoded_model, raw_query, &r, &v, refusal)) return PageAsk::refused;
  if (r.format != "csv") return PageAsk::page;
  *ex = export_of(cache, r, v);
  return PageAsk::export_csv;
}

PieceStep model_export_piece(const OpenStore& db, ModelExport* ex, std::size_t max_bytes,
                             std::string* out) {
  const std::size_t start = out->size();
  if (!ex->started) *out += kExportHeader;
  ex->started = true;
  while (out->size() - start < max_bytes) {
    ModelListQuery q{ex->version, ex->model_key, ex->order, ex->descending, ex->resumes, false,
                     ex->last, kExportBatch};
    std::vector<StoredResult> rows;
    const StoreStatus status = db.ops->model_list(db.store, q, &rows);
    if (status.code != StoreCode::ok) {
      log_line(LogLevel::error, "reading a model's results for its export failed: " + status.cause);
      return PieceStep::failed;
    }
    for (const StoredResult& row : rows) append_export_row(row, out);
    if (!rows.empty()) {
      ex->last = rows.back();
      ex->resumes = true;
    }
    if (rows.size() < static_cast<std::size_t>(kExportBatch)) return PieceStep::last;
  }
  return PieceStep::more;
}

PageAnswer model_page(const Cache& cache, std::string_view encoded_model,
                      std::string_view raw_query) {
  ModelRequest r;
  ModelView v;
  PageAnswer refusal;
  if (!read_view(cache, encoded_model, raw_query, &r, &v, &refusal)) return refusal;

  BadParam bad;
  const Listing listing = model_listing(cache, *v.group, listing_order(r.sort), r.order == "desc");
  if (r.page == 0) {
    const std::size_t at =
        v.highlight != nullptr ? listing_index(listing, *v.highlight) : listing_size(listing);
    r.page = at >= listing_size(listing) ? 1 : static_cast<int64_t>(at) / kRowsPerPage + 1;
  }
  PageSlice slice;
  if (!page_slice(listing_size(listing), r.page, &slice, &bad)) return bad_request_page(bad);

  const std::string& name = shown_name(cache, v.version, v.group->model);
  std::string body = heading(cache, r, v);
  const std::vector<double>& scores = v.group->scores;
  if (scores.empty()) {
    body += "<p class=\"empty\">Every result of this model is held back.</p>";
    return html_page(200, html_text(name), body, model_description(name, r.version, 0));
  }
  const Spread& spread = v.group->spread;
  body += figures(spread);
  body += chart(v, scores, spread.median);
  body += "<h2>How its results split</h2>";
  for (const Split& split : kSplits) body += split_table(cache, split, *v.group, v.highlight);
  body += results_table(cache, r, v, listing, slice);
  body += exports(r, v);
  return html_page(200, html_text(name), body,
                   model_description(name, r.version, v.group->scores.size()));
}
