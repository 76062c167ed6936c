// One result: every field, its standing and its model's histogram.
#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "views.h"

namespace {

std::string field_row(std::string_view name, std::string_view value_html, std::string_view key) {
  return "<tr data-field=\"" + std::string(key) + "\"><th>" + std::string(name) + "</th><td>" +
         std::string(value_html) + "</td></tr>";
}

std::string duration_text(int64_t ms) {
  int64_t seconds = ms / 1000;
  return std::to_string(ms) + " ms (" + std::to_string(seconds / 60) + " min " +
         std::to_string(seconds % 60) + " s)";
}

// "Nth percentile of N results ..." or why there is none.
std::string standing_text(const std::vector<double>& sorted, double score, std::string_view among) {
  if (sorted.size() < kMinResultsForRank) {
    return "only " + count_of(sorted.size(), "result", "results") + " " + std::string(among) +
           ": a percentile needs at least " + std::to_string(kMinResultsForRank);
  }
  return ordinal_percentile(percentile_rank(sorted, score)) + " percentile of " +
         count_of(sorted.size(), "result", "results") + " " + std::string(among);
}

}  // namespace

PageAnswer result_page(const Cache& cache, std::string_view id_form, std::string_view raw_query) {
  Params params;
  BadParam bad;
  if (!parse_params(raw_query, {}, &params, &bad)) return bad_request_page(bad);
  uint64_t id = 0;
  if (!parse_id_text(id_form, &id)) {
    return not_found_page("There is no result with the id " + std::string(id_form) +
                          ": an id has 13 letters and digits.");
  }
  const CachedResult* row = cache_find(cache, id);
  if (row == nullptr) {
    return not_found_page("There is no result with the id " + std::string(id_form) +
                          " (it may have been removed).");
  }
  const std::string& model = text_of(cache, row->model);
  const std::string& version = text_of(cache, row->version);
  std::string id_form_text = id_text(id);

  std::string body = "<h1>Result <code>" + id_form_text + "</code></h1>";
  body += "<p class=\"permalink\">Permanent link: <a id=\"permalink\" href=\"" + result_href(id) +
          "\">" + result_href(id) + "</a></p>";
  if (row->held) {
    body += "<p class=\"held-reason\" id=\"held-reason\">This result is held back: " +
            html_text(text_of(cache, row->held_reason)) +
            " It is left out of the leaderboard and the statistics.</p>";
  }
  body += "<table class=\"fields\" id=\"fields\"><tbody>";
  body += field_row("CPU", html_text(text_of(cache, row->cpu)), "cpu");
  body += field_row("Model",
                    "<a href=\"" +
                        html_attr(model_href(model) + "?version=" + url_component(version) +
                                  "&highlight=" + id_form_text) +
                        "\">" + model_name_html(model) + "</a>",
                    "model_key");
  body += field_row("Cores", std::to_string(row->cpu_cores), "cpu_cores");
  body += field_row("Threads", std::to_string(row->cpu_threads), "cpu_threads");
  body += field_row("Memory", std::to_string(row->memory_mb) + " MB", "memory_mb");
  body += field_row("Operating system", html_text(text_of(cache, row->operating_system)),
                    "operating_system");
  body += field_row("Compiler", html_text(text_of(cache, row->compiler)), "compiler");
  body += field_row("sarvolin version", html_text(version), "sarvolin_version");
  body +=
      field_row("Multicore score", "<strong>" + format_score(row->score) + "</strong>", "score");
  body += field_row("Duration", duration_text(row->duration_ms), "duration_ms");
  body += field_row("Received", format_time_utc(row->received_ms), "received");
  body += "</tbody></table>";

  static const std::vector<double> kNone;
  static const Histogram kNoHistogram;
  auto group_at = cache.groups.find({row->version, row->model});
  const bool has_group = group_at != cache.groups.end();
  const std::vector<double>& model_scores =
      has_group ? counted_scores(cache, group_at->second) : kNone;
  auto all_at = cache.version_scores.find(row->version);
  const std::vector<double>& all_scores =
      all_at == cache.version_scores.end() ? kNone : all_at->second;
  body += "<h2>Where it stands</h2><ul class=\"standing\" id=\"standing\">";
  if (row->held) {
    body += "<li>Held-back results are not ranked.</li>";
  } else {
    body += "<li id=\"rank-all\">" +
            html_text(standing_text(all_scores, row->score,
                                    "of sarvolin " + version + " (every model)")) +
            "</li>";
    body += "<li id=\"rank-model\">" +
            html_text(standing_text(model_scores, row->score, "of this model")) + "</li>";
  }
  body += "</ul>";
  if (!model_scores.empty()) {
    const Histogram& h = has_group ? group_at->second.histogram : kNoHistogram;
    body += "<h2>Scores of " + model_name_html(model) + "</h2>";
    body += histogram_svg(h, !row->held, histogram_bin(h, row->score),
                          "histogram of " + std::to_string(model_scores.size()) +
                              " scores; this result's bin is marked");
  }
  body += summary_line(model_scores.size(),
                       " of " + html_text(model) + ", sarvolin " + html_text(version));
  body +=
      "<form class=\"compare\" method=\"get\" action=\"/compare\"><label>Compare with "
      "(ids, comma-separated) <input name=\"ids\" value=\"" +
      id_form_text + ",\" size=\"60\"></label> <button type=\"submit\">Compare</button></form>";
  body += "<p class=\"exports\"><a href=\"/api/v1/submissions/" + id_form_text +
          "\">this result as JSON</a></p>";
  return html_page(200, "Result " + id_form_text, body);
}
