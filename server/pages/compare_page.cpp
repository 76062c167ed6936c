// Results side by side: one row per field, differences marked, scores on
// one scale and each as a ratio to the first.
#include <algorithm>

#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "views.h"

namespace {

constexpr std::size_t kMinIds = 2;
constexpr std::size_t kMaxIds = 8;
constexpr std::size_t kIdTextLength = 13;

struct Field {
  const char* key;
  const char* label;
  std::string (*value)(const Cache& cache, const CachedResult& row);  // raw text
};

std::string number(int64_t value) { return std::to_string(value); }

const Field kFields[] = {
    {"cpu", "CPU", [](const Cache& c, const CachedResult& r) { return text_of(c, r.cpu); }},
    {"model_key", "Model",
     [](const Cache& c, const CachedResult& r) { return shown_name(c, r.version, r.model); }},
    {"cpu_cores", "Cores", [](const Cache&, const CachedResult& r) { return number(r.cpu_cores); }},
    {"cpu_threads", "Threads",
     [](const Cache&, const CachedResult& r) { return number(r.cpu_threads); }},
    {"memory_mb", "Memory (MB)",
     [](const Cache&, const CachedResult& r) { return number(r.memory_mb); }},
    {"operating_system", "Operating system",
     [](const Cache& c, const CachedResult& r) { return text_of(c, r.operating_system); }},
    {"compiler", "Compiler",
     [](const Cache& c, const CachedResult& r) { return text_of(c, r.compiler); }},
    {"sarvolin_version", "sarvolin version",
     [](const Cache& c, const CachedResult& r) { return text_of(c, r.version); }},
    {"score", "Multicore score",
     [](const Cache&, const CachedResult& r) { return format_score(r.score); }},
    {"duration_ms", "Duration (ms)",
     [](const Cache&, const CachedResult& r) { return number(r.duration_ms); }},
    {"received", "Received",
     [](const Cache&, const CachedResult& r) { return format_time_utc(r.received_ms); }},
    {"held", "Held back",
     [](const Cache& c, const CachedResult& r) {
       return r.held ? "yes: " + text_of(c, r.held_reason) : std::string("no");
     }},
};

// The ids of `ids=`: 2 to 8 distinct ids.
bool read_ids(const Params& params, std::vector<uint64_t>* ids, BadParam* bad) {
  const std::string* list = param(params, "ids");
  if (list == nullptr) {
    *bad = {"ids", "missing: give 2 to 8 result ids separated by commas"};
    return false;
  }
  if (list->size() > kMaxIds * (kIdTextLength + 1) + 8) {
    *bad = {"ids", "at most 8 result ids"};
    return false;
  }
  std::string_view rest = *list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;  // a trailing comma from the result page's form
    uint64_t id = 0;
    if (!parse_id_text(part, &id)) {
      *bad = {"ids", "\"" + std::string(part) + "\" is not a result id"};
      return false;
    }
    if (std::find(ids->begin(), ids->end(), id) != ids->end()) {
      *bad = {"ids", "the id " + std::string(part) + " is given twice"};
      return false;
    }
    ids->push_back(id);
    if (ids->size() > kMaxIds) {
      *bad = {"ids", "at most 8 result ids"};
      return false;
    }
  }
  if (ids->size() < kMinIds) {
    *bad = {"ids", "at least 2 result ids"};
    return false;
  }
  return true;
}

}  // namespace

PageAnswer compare_page(const Cache& cache, std::string_view raw_query) {
  Params params;
  std::vector<uint64_t> ids;
  std::string format;
  BadParam bad;
  if (!parse_params(raw_query, {"ids", "format"}, &params, &bad) || !read_ids(params, &ids, &bad) ||
      !choice_param(params, "format", {"html", "csv"}, &format, &bad)) {
    return bad_request_page(bad);
  }
  std::vector<const CachedResult*> rows;
  for (uint64_t id : ids) {
    const CachedResult* row = cache_find(cache, id);
    if (row == nullptr) {
      return not_found_page("There is no result with the id " + id_text(id) +
                            " (it may have been removed).");
    }
    rows.push_back(row);
  }

  if (format == "csv") {
    std::string csv = "field";
    for (const CachedResult* row : rows) csv += "," + id_text(row->id);
    csv += "\r\n";
    for (const Field& field : kFields) {
      csv += field.key;
      for (const CachedResult* row : rows) csv += "," + csv_cell(field.value(cache, *row));
      csv += "\r\n";
    }
    return csv_answer("compare.csv", csv);
  }

  std::string body = "<h1>Comparison</h1>";
  body += summary_line(rows.size(), "");
  body += "<table id=\"compare\" class=\"compare\"><thead><tr><th>Field</th>";
  for (const CachedResult* row : rows) {
    body += "<th><a href=\"" + result_href(row->id) + "\">" + id_text(row->id) + "</a></th>";
  }
  body += "</tr></thead><tbody>";
  for (const Field& field : kFields) {
    std::string first = field.value(cache, *rows[0]);
    bool differs = false;
    for (const CachedResult* row : rows) differs = differs || field.value(cache, *row) != first;
    body += "<tr data-field=\"" + std::string(field.key) + "\"" +
            (differs ? " class=\"differs\"" : "") + "><th>" + field.label + "</th>";
    for (const CachedResult* row : rows) {
      std::string value = field.value(cache, *row);
      body += std::string("<td") + (value != first ? " class=\"diff\"" : "") + ">" +
              html_text(value) + "</td>";
    }
    body += "</tr>";
  }
  body += "<tr data-field=\"ratio\"><th>Score ratio to the first</th>";
  for (const CachedResult* row : rows) {
    body += "<td class=\"ratio\">" + format_number(row->score / rows[0]->score, 2) + "&times;</td>";
  }
  body += "</tr></tbody></table>";
  std::vector<std::string> labels;
  std::vector<double> scores;
  for (const CachedResult* row : rows) {
    labels.push_back(id_text(row->id));
    scores.push_back(row->score);
  }
  body += "<h2>Scores on one scale</h2>" + score_bars_svg(labels, scores);
  std::string ids_text;
  for (const CachedResult* row : rows) ids_text += (ids_text.empty() ? "" : ",") + id_text(row->id);
  body += "<p class=\"exports\"><a href=\"/compare?ids=" + url_component(ids_text) +
          "&amp;format=csv\">Download as CSV</a></p>";
  return html_page(200, "Comparison", body);
}
