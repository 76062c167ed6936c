// Results side by side: one row per field, differences marked, scores on
// one scale and each as a ratio to the first.
#include <algorithm>
#include <cmath>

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
constexpr const char* kChooseDescription =
    "Compare sarvolin CPU benchmark results side by side: choose two to eight results.";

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

// The ids of every `ids=` (a typed list, comma-separated, or one checkbox
// each): at most 8 distinct ones. Fewer than 2 is not an error: the page
// then asks for more.
bool read_ids(const Params& params, std::vector<uint64_t>* ids, BadParam* bad) {
  for (const auto& [name, list] : params.items) {
    if (name != "ids") continue;
    if (list.size() > kMaxIds * (kIdTextLength + 1) + 8) {
      *bad = {"ids", "at most 8 result ids"};
      return false;
    }
    std::string_view rest = list;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (part.empty()) continue;  // a trailing comma, a blank field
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
  }
  return true;
}

std::string compare_csv(const Cache& cache, const std::vector<const CachedResult*>& rows) {
  std::string csv = "field";
  for (const CachedResult* row : rows) csv += "," + id_text(row->id);
  csv += "\r\n";
  for (const Field& field : kFields) {
    csv += field.key;
    for (const CachedResult* row : rows) csv += "," + csv_cell(field.value(cache, *row));
    csv += "\r\n";
  }
  return csv;
}

std::string field_row(const Cache& cache, const Field& field,
                      const std::vector<const CachedResult*>& rows) {
  std::string first = field.value(cache, *rows[0]);
  bool differs = false;
  for (const CachedResult* row : rows) differs = differs || field.value(cache, *row) != first;
  std::string html = "<tr data-field=\"" + std::string(field.key) + "\"" +
                     (differs ? " class=\"differs\"" : "") + "><th class=\"lead\">" +
                     field.label + "</th>";
  for (const CachedResult* row : rows) {
    std::string value = field.value(cache, *row);
    html += labelled_cell(value != first ? "diff" : "", id_text(row->id), html_text(value));
  }
  return html + "</tr>";
}

// The scores and their ratios come first, so that a phone, which shows
// each field's values under one another, shows them on its first screen.
std::string fields_table(const Cache& cache, const std::vector<const CachedResult*>& rows) {
  std::string html = "<table id=\"compare\" class=\"compare cards\"><thead><tr><th>Field</th>";
  for (const CachedResult* row : rows) {
    html += "<th><a href=\"" + result_href(row->id) + "\">" + id_text(row->id) + "</a></th>";
  }
  html += "</tr></thead><tbody>";
  for (const Field& field : kFields)
    if (std::string_view(field.key) == "score") html += field_row(cache, field, rows);
  html += "<tr data-field=\"ratio\"><th class=\"lead\">Score ratio to the first</th>";
  for (const CachedResult* row : rows) {
    html += labelled_cell("ratio", id_text(row->id),
                          format_number(row->score / rows[0]->score, 2) + "&times;");
  }
  html += "</tr>";
  for (const Field& field : kFields)
    if (std::string_view(field.key) != "score") html += field_row(cache, field, rows);
  return table_box("the results side by side, scrolls sideways", html + "</tbody></table>");
}

std::string bars(const std::vector<const CachedResult*>& rows) {
  std::vector<std::string> labels;
  std::vector<double> scores;
  for (const CachedResult* row : rows) {
    labels.push_back(id_text(row->id));
    scores.push_back(row->score);
  }
  return "<h2>Scores on one scale</h2>" + score_bars_svg(labels, scores);
}

std::string exports(const std::vector<const CachedResult*>& rows) {
  std::string ids_text;
  for (const CachedResult* row : rows) ids_text += (ids_text.empty() ? "" : ",") + id_text(row->id);
  return "<p class=\"exports\"><a href=\"/compare?ids=" + url_component(ids_text) +
         "&amp;format=csv\">Download as CSV</a></p>";
}

// Up to this many results of the same model and version are offered to
// compare one with, the nearest in score first.
constexpr std::size_t kOffered = 10;

std::vector<const CachedResult*> nearest_of_model(const Cache& cache, const CachedResult& mine) {
  std::vector<const CachedResult*> others;
  auto group = cache.groups.find({mine.version, mine.model});
  if (group == cache.groups.end()) return others;
  auto distance = [&](const CachedResult* r) { return std::fabs(r->score - mine.score); };
  // The group's slots ascend by (score, id), so the nearest lie on either
  // side of this result's place: each side is walked outward to kOffered
  // counted results and on while the distance ties, never the whole of a
  // big model.
  const std::vector<uint32_t>& slots = group->second.slots;
  const auto place = std::partition_point(slots.begin(), slots.end(), [&](uint32_t slot) {
    const CachedResult& r = cache.rows[slot];
    return r.score < mine.score || (r.score == mine.score && r.id < mine.id);
  });
  auto gather = [&](std::ptrdiff_t from, std::ptrdiff_t step) {
    std::size_t taken = 0;
    double last = 0;
    for (std::ptrdiff_t i = from; i >= 0 && i < std::ssize(slots); i += step) {
      const CachedResult& row = cache.rows[slots[static_cast<std::size_t>(i)]];
      if (row.held || row.id == mine.id) continue;
      if (taken >= kOffered && distance(&row) != last) break;
      others.push_back(&row);
      last = distance(&row);
      ++taken;
    }
  };
  gather(place - slots.begin() - 1, -1);
  gather(place - slots.begin(), 1);
  std::size_t kept = std::min(kOffered, others.size());
  std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(kept),
                    others.end(), [&](const CachedResult* a, const CachedResult* b) {
                      return distance(a) != distance(b) ? distance(a) < distance(b) : a->id < b->id;
                    });
  others.resize(kept);
  return others;
}

std::string typed_ids_field() {
  return "<p><label>Result ids, separated by commas <input name=\"ids\" id=\"typed-ids\" "
         "size=\"40\" maxlength=\"130\"></label></p><p><button "
         "type=\"submit\">Compare</button></p>";
}

// One id or none: a form to choose the others instead of an error.
PageAnswer choose_page(const Cache& cache, const CachedResult* first) {
  std::string body = "<h1>Compare results</h1>";
  if (first == nullptr) {
    body +=
        "<p id=\"choose-hint\">Choose 2 to 8 results on a CPU model's page and press "
        "<em>Compare the chosen results</em>, or type their ids here.</p>"
        "<form class=\"choose\" method=\"get\" action=\"/compare\">" +
        typed_ids_field() + "</form>";
    return html_page(200, "Compare results", body, kChooseDescription);
  }
  const std::string& version = text_of(cache, first->version);
  std::string id = id_text(first->id);
  body += "<p id=\"choose-hint\">Result <a href=\"" + result_href(first->id) + "\">" + id +
          "</a> (" + format_score(first->score) + ", " +
          model_name_html(shown_name(cache, first->version, first->model)) + ", " +
          format_time_utc(first->received_ms) +
          ") needs at least one more result to be compared with.</p>";
  body +=
      "<form class=\"choose\" method=\"get\" action=\"/compare\"><input type=\"hidden\" "
      "name=\"ids\" value=\"" +
      id + "\">";
  std::vector<const CachedResult*> others = nearest_of_model(cache, *first);
  if (!others.empty()) {
    body +=
        "<fieldset><legend>Results of the same model and version, nearest in score"
        "</legend><ul class=\"choices\" id=\"choices\">";
    for (const CachedResult* other : others) {
      std::string other_id = id_text(other->id);
      body += "<li><label><input type=\"checkbox\" name=\"ids\" value=\"" + other_id + "\"> " +
              other_id + ": " + format_score(other->score) + ", " +
              format_time_utc(other->received_ms) + "</label></li>";
    }
    body += "</ul></fieldset>";
  }
  body += typed_ids_field() + "</form>";
  std::string model_link = model_href(text_of(cache, first->model)) +
                           "?version=" + url_component(version) +
                           (first->held ? "" : "&highlight=" + id);
  body += "<p>Or choose among all of them on <a href=\"" + html_attr(model_link) +
          "\">the model's page</a>.</p>";
  return html_page(200, "Compare results", body, kChooseDescription);
}

}  // namespace

PageAnswer compare_page(const Cache& cache, std::string_view raw_query) {
  Params params;
  std::vector<uint64_t> ids;
  std::string format;
  BadParam bad;
  if (!parse_params(raw_query, {"ids", "format"}, &params, &bad, {"ids"}) ||
      !read_ids(params, &ids, &bad) ||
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
  if (rows.size() < kMinIds) {
    if (format == "csv") return bad_request_page({"ids", "at least 2 result ids for a CSV"});
    return choose_page(cache, rows.empty() ? nullptr : rows[0]);
  }
  if (format == "csv") return csv_answer("compare.csv", compare_csv(cache, rows));
  std::string body = "<h1>Comparison</h1>" + summary_line(rows.size(), "");
  body += fields_table(cache, rows) + bars(rows) + exports(rows);
  return html_page(200, "Comparison", body,
                   "sarvolin CPU benchmark results side by side: " +
                       count_of(rows.size(), "result", "results") +
                       " with their scores on one scale, as ratios to the first, and every field "
                       "that differs marked.");
}
