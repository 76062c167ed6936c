// One result: every field, its standing and its model's histogram.
#include <cmath>

#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "page_reads.h"
#include "views.h"

namespace {

// Neither the name nor the value is escaped here: callers pass finished HTML, and run stored text
// through html_text first.
std::string field_row(std::string_view name, std::string_view value_html, std::string_view key) {
  return "<tr data-field=\"" + std::string(key) + "\"><th>" + std::string(name) + "</th><td>" +
         std::string(value_html) + "</td></tr>";
}

// Gives the exact milliseconds and a readable form with the part-second cut off, not rounded:
// 125900 ms is 125 whole seconds, so "125900 ms (2 min 5 s)".
std::string duration_text(int64_t ms) {
  int64_t seconds = ms / 1000;
  return std::to_string(ms) + " ms (" + std::to_string(seconds / 60) + " min " +
         std::to_string(seconds % 60) + " s)";
}

// "Nth percentile of N results ..." or why there is none.
std::string standing_text(const ScoreRank& rank, std::string_view among) {
  const auto count = static_cast<std::size_t>(rank.count);
  // Below the minimum the text says how many results there are and how many are needed, and
  // rank_percent is never called, so an empty group does not reach it.
  if (count < kMinResultsForRank) {
    return "only " + count_of(count, "result", "results") + " " + std::string(among) +
           ": a percentile needs at least " + std::to_string(kMinResultsForRank);
  }
  return ordinal_percentile(rank_percent(rank.below, rank.equal, rank.count)) +
         " percentile of " + count_of(count, "result", "results") + " " + std::string(among);
}

// The result against its model's median, in whole percent: "12 % above
// this model's median (600.00)."; a difference that rounds to nothing says
// so rather than claiming "0 %".
std::string against_median_text(const ResultStanding& st, double score, bool held,
                                std::string_view version) {
  // A held result is not among the counted ones. With one counted result, an unheld row is that
  // result and would be compared with itself, while a held row still has another result's score to
  // be compared with.
  if (st.model_counted == 0 || (st.model_counted == 1 && !held)) {
    return "The only counted result of this model with sarvolin " + std::string(version) +
           ": no median to compare with yet.";
  }
  const double middle = st.model_median;
  std::string of_median = "this model's median (" + format_score(middle) + ").";
  // Equality is settled first, so the texts below only have to choose between above and below.
  if (score == middle) return "Equal to " + of_median;
  // A median of zero or less cannot be the base of a percentage, so only the direction is given.
  // Written as a negation, the test also catches NaN.
  if (!(middle > 0)) return std::string(score > middle ? "Above " : "Below ") + of_median;
  // The difference is relative to the median, not to the score: 672 against 600 is 72 / 600, so
  // "12 % above".
  double percent = std::fabs(score - middle) / middle * 100.0;
  const char* side = score > middle ? "above " : "below ";
  // lround would turn anything under 0.5 into 0: 602 against 600 is about 0.33 %, so it reads
  // "Less than 1 % above". From exactly 0.5 on, lround gives at least 1.
  if (percent < 0.5) return std::string("Less than 1 % ") + side + of_median;
  return std::to_string(std::lround(percent)) + " % " + side + of_median;
}

// The result of the path's id into `row`, or the page to answer instead.
bool find_result(const OpenStore& db, std::string_view id_form, StoredResult* row,
                 PageAnswer* refusal) {
  // `refusal` is filled on every path that returns false, and `row` is meant to be used only after
  // true. The three refusals keep apart a malformed id, a failed read and an id with no result.
  uint64_t id = 0;
  if (!parse_id_text(id_form, &id)) {
    *refusal = not_found_page("There is no result with the id " + std::string(id_form) +
                              ": an id has 13 letters and digits.");
    return false;
  }
  bool found = false;
  if (!read_result(db, id, row, &found)) {
    *refusal = unreadable_page();
    return false;
  }
  if (!found) {
    *refusal = not_found_page("There is no result with the id " + std::string(id_form) +
                              " (it may have been removed).");
  }
  return found;
}

std::string heading(const StoredResult& row) {
  std::string id = id_text(row.id);
  std::string html = "<h1>Result <code>" + id + "</code></h1>";
  html += "<p class=\"permalink\">Permanent link: <a id=\"permalink\" href=\"" +
          result_href(row.id) + "\">" + result_href(row.id) + "</a></p>";
  // The reason is stored text and is escaped; the link leads to the rule on the held-back page for
  // this version and model.
  if (row.held) {
    html += "<p class=\"held-reason\" id=\"held-reason\">This result is held back: " +
            html_text(row.held_reason) +
            " It is left out of the leaderboard and the statistics (<a href=\"" +
            held_href(row.submission.sarvolin_version, row.model_key) + "#rule\">the rule</a>).</p>";
  }
  return html;
}

std::string fields_table(const StoredResult& row, const std::string& shown_name) {
  const Submission& sub = row.submission;
  const std::string& version = sub.sarvolin_version;
  // The version is encoded as a query value here, and the whole link is escaped later with
  // html_attr, because the "&" before highlight must not stand bare in the attribute. A held
  // result gets no highlight, as it is left out of the statistics.
  std::string model_link = model_href(row.model_key) + "?version=" + url_component(version) +
                           (row.held ? "" : "&highlight=" + id_text(row.id));
  std::string html = "<table class=\"fields\" id=\"fields\"><tbody>";
  html += field_row("CPU", html_text(sub.cpu), "cpu");
  html += field_row("Model",
                    "<a href=\"" + html_attr(model_link) + "\">" + model_name_html(shown_name) +
                        "</a>",
                    "model_key");
  html += field_row("Cores", std::to_string(sub.cpu_cores), "cpu_cores");
  html += field_row("Threads", std::to_string(sub.cpu_threads), "cpu_threads");
  html += field_row("Memory", std::to_string(sub.memory_mb) + " MB", "memory_mb");
  html += field_row("Operating system", html_text(sub.operating_system), "operating_system");
  html += field_row("Compiler", html_text(sub.compiler), "compiler");
  html += field_row("sarvolin version", html_text(version), "sarvolin_version");
  html += field_row("Multicore score", "<strong>" + format_score(sub.score) + "</strong>", "score");
  html += field_row("Duration", duration_text(sub.duration_ms), "duration_ms");
  html += field_row("Received", format_time_utc(row.received_ms), "received");
  return table_box("the result's fields", html + "</tbody></table>");
}

std::string standing(const StoredResult& row, const ResultStanding& st) {
  const std::string& version = row.submission.sarvolin_version;
  std::string html = "<h2>Where it stands</h2><ul class=\"standing\" id=\"standing\">";
  // The comparison with the median is shown for held results too; only the two rankings after it
  // are withheld. The list is closed on both return paths.
  html += "<li id=\"against-median\">" +
          html_text(against_median_text(st, row.submission.score, row.held, version)) + "</li>";
  if (row.held) return html + "<li>Held-back results are not ranked.</li></ul>";
  // Two rankings with different groups: this one is among all models of the same sarvolin version,
  // the next among results of this model only.
  html += "<li id=\"rank-all\">" +
          html_text(standing_text(st.in_version, "of sarvolin " + version + " (every model)")) +
          "</li>";
  html += "<li id=\"rank-model\">" + html_text(standing_text(st.in_model, "of this model")) +
          "</li>";
  return html + "</ul>";
}

// With no counted results, as can happen when the row is held, the heading, chart and legend are
// left out, but the summary line is still written.
std::string model_chart(const StoredResult& row, const ResultStanding& st) {
  std::string html;
  const auto counted = static_cast<std::size_t>(st.model_counted);
  // Points into `row`, which outlives the chart calls; it marks this result's own score even when
  // that score is held and not among those counted.
  const double* mine = &row.submission.score;
  if (counted > 0) {
    const std::string label = "the scores of " + std::to_string(counted) +
                              " results of this model; this result is marked";
    html += "<h2>Scores of " + model_name_html(st.shown_name) + "</h2>";
    const ModelScores& scores = st.model_scores;
    // The counts are drawn whenever there are any; the single scores are used only when the counts
    // are empty. Median, mark and label are the same either way.
    html += scores.counts.empty() ? score_chart_svg(scores.each, st.model_median, mine, label)
                                  : score_chart_svg(scores.counts, st.model_median, mine, label);
    html += score_chart_legend(counted, st.model_median, mine, row.held);
  }
  return html + summary_line(counted, " of " + model_name_html(st.shown_name) + ", sarvolin " +
                                          html_text(row.submission.sarvolin_version));
}

// The field starts with this id and a trailing comma, so the visitor can type the next id straight
// after it.
std::string compare_form(const StoredResult& row) {
  return "<form class=\"compare\" method=\"get\" action=\"/compare\"><label>Compare with "
         "(ids, comma-separated) <input name=\"ids\" value=\"" +
         id_text(row.id) +
         ",\" size=\"60\"></label> <button type=\"submit\">Compare</button></form>";
}

}  // namespace

// Each step can end the request with its own page: the query is checked before any read, then the
// result is found, and only then its standing, which needs the filled row.
PageAnswer result_page(const OpenStore& db, std::string_view id_form, std::string_view raw_query) {
  Params params;
  BadParam bad;
  if (!parse_params(raw_query, {}, &params, &bad)) return bad_request_page(bad);
  PageAnswer refusal;
  StoredResult row;
  if (!find_result(db, id_form, &row, &refusal)) return refusal;
  ResultStanding st;
  if (!read_standing(db, row, &st)) return unreadable_page();

  std::string id = id_text(row.id);
  // fields_table takes the shown name from the standing, so read_standing must have succeeded
  // before the body is put together.
  std::string body = heading(row) + fields_table(row, st.shown_name) + standing(row, st) +
                     model_chart(row, st) + compare_form(row);
  body +=
      "<p class=\"exports\"><a href=\"/api/v1/submissions/" + id + "\">this result as JSON</a></p>";
  return html_page(200, "Result " + id, body,
                   "One sarvolin CPU benchmark result of " + st.shown_name + ": score " +
                       format_score(row.submission.score) + " on " +
                       std::to_string(row.submission.cpu_threads) +
                       " threads, and where it stands among its model's results.");
}
