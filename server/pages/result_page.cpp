// One result: every field, its standing and its model's histogram.
#include <cmath>

#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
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

// The result against its model's median, in whole percent: "12 % above
// this model's median (600.00)."; a difference that rounds to nothing says
// so rather than claiming "0 %".
std::string against_median_text(const std::vector<double>& model_scores, double score, bool held,
                                std::string_view version) {
  if (model_scores.empty() || (model_scores.size() == 1 && !held)) {
    return "The only counted result of this model with sarvolin " + std::string(version) +
           ": no median to compare with yet.";
  }
  double middle = median(model_scores);
  std::string of_median = "this model's median (" + format_score(middle) + ").";
  if (score == middle) return "Equal to " + of_median;
  if (!(middle > 0)) return std::string(score > middle ? "Above " : "Below ") + of_median;
  double percent = std::fabs(score - middle) / middle * 100.0;
  const char* side = score > middle ? "above " : "below ";
  if (percent < 0.5) return std::string("Less than 1 % ") + side + of_median;
  return std::to_string(std::lround(percent)) + " % " + side + of_median;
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
  const std::string& name = shown_name(cache, row->version, row->model);
  std::string id_form_text = id_text(id);

  std::string body = "<h1>Result <code>" + id_form_text + "</code></h1>";
  body += "<p class=\"permalink\">Permanent link: <a id=\"permalink\" href=\"" + result_href(id) +
          "\">" + result_href(id) + "</a></p>";
  if (row->held) {
    body += "<p class=\"held-reason\" id=\"held-reason\">This result is held back: " +
            html_text(text_of(cache, row->held_reason)) +
            " It is left out of the leaderboard and the statistics.</p>";
  }
  body += "<div class=\"table-box\"><table class=\"fields\" id=\"fields\"><tbody>";
  body += field_row("CPU", html_text(text_of(cache, row->cpu)), "cpu");
  body += field_row("Model",
                    "<a href=\"" +
                        html_attr(model_href(model) + "?version=" + url_component(version) +
                                  "&highlight=" + id_form_text) +
                        "\">" + model_name_html(name) + "</a>",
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
  body += "</tbody></table></div>";

  auto group_at = cache.groups.find({row->version, row->model});
  std::vector<double> model_scores;
  if (group_at != cache.groups.end()) model_scores = counted_scores(cache, group_at->second);
  static const std::vector<double> kNone;
  auto all_at = cache.version_scores.find(row->version);
  const std::vector<double>& all_scores =
      all_at == cache.version_scores.end() ? kNone : all_at->second;
  body += "<h2>Where it stands</h2><ul class=\"standing\" id=\"standing\">";
  body += "<li id=\"against-median\">" +
          html_text(against_median_text(model_scores, row->score, row->held, version)) + "</li>";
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
    double model_median = median(model_scores);
    body += "<h2>Scores of " + model_name_html(name) + "</h2>";
    body += score_chart_svg(model_scores, model_median, &row->score,
                            "the scores of " + std::to_string(model_scores.size()) +
                                " results of this model; this result is marked");
    body += score_chart_legend(model_scores.size(), model_median, &row->score, row->held);
  }
  body += summary_line(model_scores.size(),
                       " of " + model_name_html(name) + ", sarvolin " + html_text(version));
  body +=
      "<form class=\"compare\" method=\"get\" action=\"/compare\"><label>Compare with "
      "(ids, comma-separated) <input name=\"ids\" value=\"" +
      id_form_text + ",\" size=\"60\"></label> <button type=\"submit\">Compare</button></form>";
  body += "<p class=\"exports\"><a href=\"/api/v1/submissions/" + id_form_text +
          "\">this result as JSON</a></p>";
  return html_page(200, "Result " + id_form_text, body);
}
