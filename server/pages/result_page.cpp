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

// The result of the path's id, or the page to answer instead.
const CachedResult* find_result(const Cache& cache, std::string_view id_form, PageAnswer* refusal) {
  uint64_t id = 0;
  if (!parse_id_text(id_form, &id)) {
    *refusal = not_found_page("There is no result with the id " + std::string(id_form) +
                              ": an id has 13 letters and digits.");
    return nullptr;
  }
  const CachedResult* row = cache_find(cache, id);
  if (row == nullptr) {
    *refusal = not_found_page("There is no result with the id " + std::string(id_form) +
                              " (it may have been removed).");
  }
  return row;
}

std::string heading(const Cache& cache, const CachedResult& row) {
  std::string id = id_text(row.id);
  std::string html = "<h1>Result <code>" + id + "</code></h1>";
  html += "<p class=\"permalink\">Permanent link: <a id=\"permalink\" href=\"" +
          result_href(row.id) + "\">" + result_href(row.id) + "</a></p>";
  if (row.held) {
    html += "<p class=\"held-reason\" id=\"held-reason\">This result is held back: " +
            html_text(text_of(cache, row.held_reason)) +
            " It is left out of the leaderboard and the statistics (<a href=\"" +
            held_href(text_of(cache, row.version), text_of(cache, row.model)) +
            "#rule\">the rule</a>).</p>";
  }
  return html;
}

std::string fields_table(const Cache& cache, const CachedResult& row) {
  const std::string& version = text_of(cache, row.version);
  std::string model_link = model_href(text_of(cache, row.model)) +
                           "?version=" + url_component(version) +
                           (row.held ? "" : "&highlight=" + id_text(row.id));
  std::string html = "<table class=\"fields\" id=\"fields\"><tbody>";
  html += field_row("CPU", html_text(text_of(cache, row.cpu)), "cpu");
  html += field_row("Model",
                    "<a href=\"" + html_attr(model_link) + "\">" +
                        model_name_html(shown_name(cache, row.version, row.model)) + "</a>",
                    "model_key");
  html += field_row("Cores", std::to_string(row.cpu_cores), "cpu_cores");
  html += field_row("Threads", std::to_string(row.cpu_threads), "cpu_threads");
  html += field_row("Memory", std::to_string(row.memory_mb) + " MB", "memory_mb");
  html += field_row("Operating system", html_text(text_of(cache, row.operating_system)),
                    "operating_system");
  html += field_row("Compiler", html_text(text_of(cache, row.compiler)), "compiler");
  html += field_row("sarvolin version", html_text(version), "sarvolin_version");
  html += field_row("Multicore score", "<strong>" + format_score(row.score) + "</strong>", "score");
  html += field_row("Duration", duration_text(row.duration_ms), "duration_ms");
  html += field_row("Received", format_time_utc(row.received_ms), "received");
  return table_box("the result's fields", html + "</tbody></table>");
}

std::string standing(const Cache& cache, const CachedResult& row,
                     const std::vector<double>& model_scores) {
  const std::string& version = text_of(cache, row.version);
  static const std::vector<double> kNone;
  auto all_at = cache.version_scores.find(row.version);
  const std::vector<double>& all_scores =
      all_at == cache.version_scores.end() ? kNone : all_at->second;
  std::string html = "<h2>Where it stands</h2><ul class=\"standing\" id=\"standing\">";
  html += "<li id=\"against-median\">" +
          html_text(against_median_text(model_scores, row.score, row.held, version)) + "</li>";
  if (row.held) return html + "<li>Held-back results are not ranked.</li></ul>";
  html +=
      "<li id=\"rank-all\">" +
      html_text(standing_text(all_scores, row.score, "of sarvolin " + version + " (every model)")) +
      "</li>";
  html += "<li id=\"rank-model\">" +
          html_text(standing_text(model_scores, row.score, "of this model")) + "</li>";
  return html + "</ul>";
}

std::string model_chart(const Cache& cache, const CachedResult& row,
                        const std::vector<double>& model_scores) {
  const std::string& name = shown_name(cache, row.version, row.model);
  std::string html;
  if (!model_scores.empty()) {
    double middle = median(model_scores);
    html += "<h2>Scores of " + model_name_html(name) + "</h2>";
    html += score_chart_svg(model_scores, middle, &row.score,
                            "the scores of " + std::to_string(model_scores.size()) +
                                " results of this model; this result is marked");
    html += score_chart_legend(model_scores.size(), middle, &row.score, row.held);
  }
  return html + summary_line(model_scores.size(), " of " + model_name_html(name) + ", sarvolin " +
                                                      html_text(text_of(cache, row.version)));
}

std::string compare_form(const CachedResult& row) {
  return "<form class=\"compare\" method=\"get\" action=\"/compare\"><label>Compare with "
         "(ids, comma-separated) <input name=\"ids\" value=\"" +
         id_text(row.id) +
         ",\" size=\"60\"></label> <button type=\"submit\">Compare</button></form>";
}

}  // namespace

PageAnswer result_page(const Cache& cache, std::string_view id_form, std::string_view raw_query) {
  Params params;
  BadParam bad;
  if (!parse_params(raw_query, {}, &params, &bad)) return bad_request_page(bad);
  PageAnswer refusal;
  const CachedResult* row = find_result(cache, id_form, &refusal);
  if (row == nullptr) return refusal;
  static const std::vector<double> kNone;
  auto group = cache.groups.find({row->version, row->model});
  const std::vector<double>& model_scores =
      group != cache.groups.end() ? group->second.scores : kNone;

  std::string id = id_text(row->id);
  std::string body = heading(cache, *row) + fields_table(cache, *row) +
                     standing(cache, *row, model_scores) + model_chart(cache, *row, model_scores) +
                     compare_form(*row);
  body +=
      "<p class=\"exports\"><a href=\"/api/v1/submissions/" + id + "\">this result as JSON</a></p>";
  return html_page(200, "Result " + id, body,
                   "One sarvolin CPU benchmark result of " +
                       shown_name(cache, row->version, row->model) + ": score " +
                       format_score(row->score) + " on " + std::to_string(row->cpu_threads) +
                       " threads, and where it stands among its model's results.");
}
