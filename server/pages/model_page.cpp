// One CPU model: its results, a histogram, and the spread by operating
// system, compiler and memory size, with one result's place in each.
#include <algorithm>
#include <functional>
#include <map>

#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "text.h"
#include "views.h"

namespace {

constexpr int64_t kRowsPerPage = 50;
constexpr int64_t kMaxPage = 1000000;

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
  std::string html = "<h3>" + std::string(split.title) + "</h3><table class=\"split\" id=\"split-" +
                     split.key + "\"><thead><tr><th>" + std::string(split.column) +
                     "</th><th class=\"num\">Results</th><th class=\"num\">Median</th>"
                     "<th class=\"num\">10th</th><th class=\"num\">90th</th>"
                     "<th class=\"num\">Best</th>" +
                     (highlight != nullptr ? "<th>This result</th>" : "") + "</tr></thead><tbody>";
  for (const auto& [subgroup, spread] : group.splits[by]) {
    bool is_mine = highlight != nullptr && subgroup == mine;
    html += std::string("<tr") + (is_mine ? " class=\"mine\"" : "") + "><td>" +
            html_text(split.label(cache, subgroup)) + "</td><td class=\"num\">" +
            std::to_string(spread.count) + "</td><td class=\"num\">" + format_score(spread.median) +
            "</td><td class=\"num\">" + format_score(spread.p10) + "</td><td class=\"num\">" +
            format_score(spread.p90) + "</td><td class=\"num\">" + format_score(spread.best) +
            "</td>";
    if (highlight != nullptr) {
      html += "<td class=\"place\">";
      if (is_mine) {
        const std::vector<double>& scores = group.split_scores[by].at(subgroup);
        if (scores.size() < kMinResultsForRank) {
          html += "fewer than " + std::to_string(kMinResultsForRank) + " results: no percentile";
        } else {
          html += ordinal_percentile(percentile_rank(scores, highlight->score)) + " percentile";
        }
      }
      html += "</td>";
    }
    html += "</tr>";
  }
  return html + "</tbody></table>";
}

ListingOrder listing_order(std::string_view sort) {
  if (sort == "received") return ListingOrder::received;
  if (sort == "threads") return ListingOrder::threads;
  if (sort == "memory") return ListingOrder::memory;
  return ListingOrder::score;
}

std::string listing_csv(const Cache& cache, const Listing& listing) {
  std::string csv =
      "id,cpu,model_key,cpu_cores,cpu_threads,memory_mb,operating_system,compiler,"
      "sarvolin_version,score,duration_ms,received_ms\r\n";
  for (std::size_t i = 0; i < listing_size(listing); ++i) {
    const CachedResult* r = &listing_row(listing, i);
    csv += id_text(r->id) + "," + csv_cell(text_of(cache, r->cpu)) + "," +
           csv_cell(text_of(cache, r->model)) + "," + std::to_string(r->cpu_cores) + "," +
           std::to_string(r->cpu_threads) + "," + std::to_string(r->memory_mb) + "," +
           csv_cell(text_of(cache, r->operating_system)) + "," +
           csv_cell(text_of(cache, r->compiler)) + "," + csv_cell(text_of(cache, r->version)) +
           "," + format_score(r->score) + "," + std::to_string(r->duration_ms) + "," +
           std::to_string(r->received_ms) + "\r\n";
  }
  return csv;
}

std::string link_with(const std::string& base, const ModelRequest& r,
                      std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"version", r.version}, {"highlight", r.has_highlight ? id_text(r.highlight) : ""}};
  for (auto& pair : extra) pairs.push_back(std::move(pair));
  return html_attr(base) + query_string(pairs);
}

}  // namespace

PageAnswer model_page(const Cache& cache, std::string_view encoded_model,
                      std::string_view raw_query) {
  ModelRequest r;
  BadParam bad;
  if (!read_request(raw_query, &r, &bad)) return bad_request_page(bad);
  std::string model;
  TextId model_id = 0;
  if (!percent_decode(encoded_model, false, &model) || !find_text(cache, model, &model_id)) {
    return not_found_page("No results of the CPU model \"" + model + "\".");
  }
  // The versions this model has results in, newest first.
  std::vector<TextId> versions;
  for (TextId version : versions_newest_first(cache)) {
    if (cache.groups.count({version, model_id}) != 0) versions.push_back(version);
  }
  if (versions.empty()) return not_found_page("No results of the CPU model \"" + model + "\".");
  TextId version = versions.front();
  if (!r.version.empty() && !find_text(cache, r.version, &version)) {
    return not_found_page("No results of " + model + " with sarvolin " + r.version + ".");
  }
  auto group_at = cache.groups.find({version, model_id});
  if (group_at == cache.groups.end()) {
    return not_found_page("No results of " + model + " with sarvolin " + r.version + ".");
  }
  r.version = text_of(cache, version);
  const ModelGroup& group = group_at->second;

  const std::vector<double>& scores = counted_scores(cache, group);
  const CachedResult* highlight = nullptr;
  if (r.has_highlight) {
    highlight = cache_find(cache, r.highlight);
    if (highlight == nullptr) {
      return not_found_page("There is no result with the id " + id_text(r.highlight) + ".");
    }
    if (highlight->model != model_id || highlight->version != version || highlight->held) {
      return bad_request_page({"highlight",
                               "the result is not a counted result of this model "
                               "and version"});
    }
  }

  Listing listing = model_listing(cache, group, listing_order(r.sort), r.order == "desc");
  if (r.format == "csv") return csv_answer("model.csv", listing_csv(cache, listing));
  auto pages = static_cast<int64_t>((listing_size(listing) + kRowsPerPage - 1) / kRowsPerPage);
  if (r.page == 0) {
    std::size_t at = highlight != nullptr ? listing_index(listing, *highlight) : 0;
    if (at >= listing_size(listing)) at = 0;
    r.page = static_cast<int64_t>(at) / kRowsPerPage + 1;
  }
  if (r.page > std::max<int64_t>(pages, 1)) {
    return bad_request_page({"page", "beyond the last page, " + std::to_string(pages)});
  }

  const Spread& spread = group.spread;
  std::string base = model_href(model);

  std::string body = "<h1>" + model_name_html(model) + "</h1>";
  body += summary_line(scores.size(), " of this model with sarvolin " + html_text(r.version));
  if (group.held > 0) {
    body += "<p class=\"held\" id=\"held\">" + count_of(group.held, "result", "results") +
            " held back.</p>";
  }
  if (versions.size() > 1) {
    body += "<p class=\"versions\">Other versions: ";
    bool first = true;
    for (TextId other : versions) {
      if (other == version) continue;
      body += std::string(first ? "" : ", ") + "<a href=\"" + html_attr(base) +
              "?version=" + url_component(text_of(cache, other)) + "\">" +
              html_text(text_of(cache, other)) + "</a>";
      first = false;
    }
    body += "</p>";
  }
  if (scores.empty()) {
    body += "<p class=\"empty\">Every result of this model is held back.</p>";
    return html_page(200, html_text(model), body);
  }
  body += "<dl class=\"figures\" id=\"figures\"><dt>Median</dt><dd id=\"median\">" +
          format_score(spread.median) + "</dd><dt>10th percentile</dt><dd>" +
          format_score(spread.p10) + "</dd><dt>90th percentile</dt><dd>" +
          format_score(spread.p90) + "</dd><dt>Best</dt><dd>" + format_score(spread.best) +
          "</dd><dt>Median per thread</dt><dd>" + format_score(group.per_thread_median) +
          "</dd></dl>";
  const Histogram& h = group.histogram;
  body += histogram_svg(h, highlight != nullptr,
                        highlight != nullptr ? histogram_bin(h, highlight->score) : 0,
                        "histogram of " + std::to_string(scores.size()) + " scores");
  for (const Split& split : kSplits) body += split_table(cache, split, group, highlight);

  body += "<h2>Results</h2><table class=\"results\" id=\"results\"><thead><tr><th>Result</th>";
  const char* columns[][2] = {
      {"score", "Score"}, {"threads", "Threads"}, {"memory", "Memory (MB)"}};
  for (const auto& column : columns) {
    bool active = r.sort == column[0];
    std::string order = active && r.order == "desc" ? "asc" : "desc";
    body += "<th class=\"num\"><a href=\"" +
            link_with(base, r, {{"sort", column[0]}, {"order", order}}) + "\">" + column[1] +
            "</a></th>";
  }
  body += "<th>Operating system</th><th>Compiler</th><th><a href=\"" +
          link_with(base, r,
                    {{"sort", "received"},
                     {"order", r.sort == "received" && r.order == "desc" ? "asc" : "desc"}}) +
          "\">Received</a></th></tr></thead><tbody>";
  std::size_t begin = static_cast<std::size_t>((r.page - 1) * kRowsPerPage);
  std::size_t end =
      std::min(listing_size(listing), begin + static_cast<std::size_t>(kRowsPerPage));
  for (std::size_t i = begin; i < end; ++i) {
    const CachedResult* row = &listing_row(listing, i);
    bool mine = highlight == row;
    body += std::string("<tr") + (mine ? " class=\"mine\"" : "") + "><td><a href=\"" +
            result_href(row->id) + "\">" + id_text(row->id) + "</a></td><td class=\"num\">" +
            format_score(row->score) + "</td><td class=\"num\">" +
            std::to_string(row->cpu_threads) + "</td><td class=\"num\">" +
            std::to_string(row->memory_mb) + "</td><td>" +
            html_text(text_of(cache, row->operating_system)) + "</td><td>" +
            html_text(text_of(cache, row->compiler)) + "</td><td>" +
            format_time_utc(row->received_ms) + "</td></tr>";
  }
  body += "</tbody></table>";
  if (pages > 1) {
    body += "<nav class=\"pager\">";
    if (r.page > 1) {
      body +=
          "<a rel=\"prev\" href=\"" +
          link_with(base, r,
                    {{"sort", r.sort}, {"order", r.order}, {"page", std::to_string(r.page - 1)}}) +
          "\">&larr; previous</a> ";
    }
    body += "page " + std::to_string(r.page) + " of " + std::to_string(pages);
    if (r.page < pages) {
      body +=
          " <a rel=\"next\" href=\"" +
          link_with(base, r,
                    {{"sort", r.sort}, {"order", r.order}, {"page", std::to_string(r.page + 1)}}) +
          "\">next &rarr;</a>";
    }
    body += "</nav>";
  }
  body += "<p class=\"exports\"><a href=\"" + link_with(base, r, {{"format", "csv"}}) +
          "\">Download as CSV</a> &middot; <a href=\"/api/v1/submissions" +
          query_string({{"version", r.version}}) +
          "\">every result of this version as JSON</a></p>";
  return html_page(200, html_text(model), body);
}
