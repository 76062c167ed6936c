// Results side by side: one row per field, differences marked, scores on
// one scale and each as a ratio to the first.
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "charts.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "page_reads.h"
#include "views.h"

namespace {

// Turns a list of result ids into one of three answers: a table page, a CSV download, or a form
// for choosing more results. compare_page runs read_ids first, then reads a row and a shown name
// per id in the order given. That order matters throughout, because the first row is the one that
// differences and ratios are measured against. With fewer than two rows, control goes to
// choose_page, whose form sends its ids back to the same address. Otherwise the table and the CSV
// both walk kFields, so a field added there appears in both.
constexpr std::size_t kMinIds = 2;
constexpr std::size_t kMaxIds = 8;
constexpr std::size_t kIdTextLength = 13;
constexpr const char* kChooseDescription =
    "Compare sarvolin CPU benchmark results side by side: choose two to eight results.";

// A result as the comparison shows it: its row and its model's shown name.
struct Compared {
  StoredResult row;
  // Raw text, like the texts in `row`: whoever writes it into a page or a CSV has to escape it
  // there.
  std::string name;
};

// `key` goes into the CSV and the data-field attribute as it stands, and `label` into the table
// heading, both without escaping, so they must hold no markup, quotes or commas. Only what `value`
// returns is escaped, by field_row and compare_csv, each for its own output.
struct Field {
  const char* key;
  const char* label;
  std::string (*value)(const Compared& c);  // raw text
};

std::string number(int64_t value) { return std::to_string(value); }

// This order is the order of the CSV's lines. The table follows it too, except that fields_table
// finds the key "score" by its text and moves that row to the top.
const Field kFields[] = {
    {"cpu", "CPU", [](const Compared& c) { return c.row.submission.cpu; }},
    {"model_key", "Model", [](const Compared& c) { return c.name; }},
    {"cpu_cores", "Cores", [](const Compared& c) { return number(c.row.submission.cpu_cores); }},
    {"cpu_threads", "Threads",
     [](const Compared& c) { return number(c.row.submission.cpu_threads); }},
    {"memory_mb", "Memory (MB)",
     [](const Compared& c) { return number(c.row.submission.memory_mb); }},
    {"operating_system", "Operating system",
     [](const Compared& c) { return c.row.submission.operating_system; }},
    {"compiler", "Compiler", [](const Compared& c) { return c.row.submission.compiler; }},
    {"sarvolin_version", "sarvolin version",
     [](const Compared& c) { return c.row.submission.sarvolin_version; }},
    {"score", "Multicore score",
     [](const Compared& c) { return format_score(c.row.submission.score); }},
    {"duration_ms", "Duration (ms)",
     [](const Compared& c) { return number(c.row.submission.duration_ms); }},
    {"received", "Received", [](const Compared& c) { return format_time_utc(c.row.received_ms); }},
    {"held", "Held back",
     [](const Compared& c) {
       // The reason is part of the compared text, so two held results with different reasons count
       // as different.
       return c.row.held ? "yes: " + c.row.held_reason : std::string("no");
     }},
};

// The ids of every `ids=` (a typed list, comma-separated, or one checkbox
// each): at most 8 distinct ones. Fewer than 2 is not an error: the page
// then asks for more.
bool read_ids(const Params& params, std::vector<uint64_t>* ids, BadParam* bad) {
  for (const auto& [name, list] : params.items) {
    if (name != "ids") continue;
    // Checked for each `ids=` value before any parsing. The bound is 8 * 14 + 8 = 120 characters;
    // eight 13-character ids joined by a comma and a space take 8 * 13 + 7 * 2 = 118 and still
    // fit.
    if (list.size() > kMaxIds * (kIdTextLength + 1) + 8) {
      *bad = {"ids", "at most 8 result ids"};
      return false;
    }
    std::string_view rest = list;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      // Without a comma, `part` is all that was left and `rest` becomes empty, which ends the
      // loop. "a, ,b" yields "a", a blank that is skipped once trimmed, and "b".
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (part.empty()) continue;  // a trailing comma, a blank field
      uint64_t id = 0;
      if (!parse_id_text(part, &id)) {
        *bad = {"ids", "\"" + std::string(part) + "\" is not a result id"};
        return false;
      }
      // `ids` gathers the ids of all the `ids=` values, so an id that is both ticked and typed is
      // refused here as well.
      if (std::find(ids->begin(), ids->end(), id) != ids->end()) {
        *bad = {"ids", "the id " + std::string(part) + " is given twice"};
        return false;
      }
      ids->push_back(id);
      // Tested after the push, so the ninth distinct id is the one that fails; on failure `ids` is
      // left partly filled and the caller must not use it.
      if (ids->size() > kMaxIds) {
        *bad = {"ids", "at most 8 result ids"};
        return false;
      }
    }
  }
  return true;
}

// One line per field and one column per result, the columns in the order of the request. Ids and
// field keys are written bare, while values pass through csv_cell because they can hold uploaded
// text. The ratio row of the table has no counterpart here.
std::string compare_csv(const std::vector<Compared>& rows) {
  std::string csv = "field";
  for (const Compared& c : rows) csv += "," + id_text(c.row.id);
  csv += "\r\n";
  for (const Field& field : kFields) {
    csv += field.key;
    for (const Compared& c : rows) csv += "," + csv_cell(field.value(c));
    csv += "\r\n";
  }
  return csv;
}

// Compares the texts as shown, not the stored numbers, so two scores that format alike do not
// differ. For the values A, B, A the row is marked, but only the middle cell gets "diff". `rows`
// must not be empty.
std::string field_row(const Field& field, const std::vector<Compared>& rows) {
  std::string first = field.value(rows[0]);
  bool differs = false;
  for (const Compared& c : rows) differs = differs || field.value(c) != first;
  std::string html = "<tr data-field=\"" + std::string(field.key) + "\"" +
                     (differs ? " class=\"differs\"" : "") + "><th class=\"lead\">" +
                     field.label + "</th>";
  for (const Compared& c : rows) {
    std::string value = field.value(c);
    html += labelled_cell(value != first ? "diff" : "", id_text(c.row.id), html_text(value));
  }
  return html + "</tr>";
}

// The scores and their ratios come first, so that a phone, which shows
// each field's values under one another, shows them on its first screen.
std::string fields_table(const std::vector<Compared>& rows) {
  std::string html = "<table id=\"compare\" class=\"compare cards\"><thead><tr><th>Field</th>";
  for (const Compared& c : rows) {
    html += "<th><a href=\"" + result_href(c.row.id) + "\">" + id_text(c.row.id) + "</a></th>";
  }
  html += "</tr></thead><tbody>";
  // Two passes over kFields, here and after the ratio row, with opposite conditions, so that each
  // field is written once. The string_view makes this a comparison of characters; comparing the
  // bare pointers would not be.
  for (const Field& field : kFields)
    if (std::string_view(field.key) == "score") html += field_row(field, rows);
  html += "<tr data-field=\"ratio\"><th class=\"lead\">Score ratio to the first</th>";
  for (const Compared& c : rows) {
    // A score of 50000 beside a first score of 40000 gives 1.25; the first result is divided by
    // itself.
    html += labelled_cell("ratio", id_text(c.row.id),
                          format_number(c.row.submission.score / rows[0].row.submission.score, 2) +
                              "&times;");
  }
  html += "</tr>";
  for (const Field& field : kFields)
    if (std::string_view(field.key) != "score") html += field_row(field, rows);
  return table_box("the results side by side, scrolls sideways", html + "</tbody></table>");
}

// The two vectors are matched by index: each row must add one label and one score.
std::string bars(const std::vector<Compared>& rows) {
  std::vector<std::string> labels;
  std::vector<double> scores;
  for (const Compared& c : rows) {
    labels.push_back(id_text(c.row.id));
    scores.push_back(c.row.submission.score);
  }
  return "<h2>Scores on one scale</h2>" + score_bars_svg(labels, scores);
}

std::string exports(const std::vector<Compared>& rows) {
  std::string ids_text;
  // Keeps the order of the rows, so the CSV has the same first result as the page. url_component
  // then encodes the commas too, and read_ids gets them back once the query is decoded.
  for (const Compared& c : rows) ids_text += (ids_text.empty() ? "" : ",") + id_text(c.row.id);
  return "<p class=\"exports\"><a href=\"/compare?ids=" + url_component(ids_text) +
         "&amp;format=csv\">Download as CSV</a></p>";
}

// Up to this many results of the same model and version are offered to
// compare one with, the nearest in score first.
constexpr std::size_t kOffered = 10;

// Rows read on each side of the result: the nearest kOffered by distance,
// ties by the lower id, are among them unless more than this many less
// kOffered results share the last one's distance on one side.
constexpr int kReadEachSide = 4 * static_cast<int>(kOffered);

// The counted results of `mine`'s model and version nearest to it in score.
bool nearest_of_model(const OpenStore& db, const StoredResult& mine,
                      std::vector<StoredResult>* others) {
  const double score = mine.submission.score;
  // Reads below and above the score separately, up to 40 rows a side, since either side alone
  // could hold all the nearest ones. `others` should come in empty, because rows are appended to
  // it and it is cut to size at the end.
  for (const bool above : {false, true}) {
    std::vector<StoredResult> side;
    const NearQuery q{mine.submission.sarvolin_version, mine.model_key, score, mine.id, above,
                      kReadEachSide};
    if (!read_found(db.ops->near(db.store, q, &side))) return false;
    others->insert(others->end(), side.begin(), side.end());
  }
  auto distance = [&](const StoredResult& r) { return std::fabs(r.submission.score - score); };
  // With fewer than kOffered candidates the sort must stop at their end; with none, it and the
  // resize do nothing.
  std::size_t kept = std::min(kOffered, others->size());
  std::partial_sort(others->begin(), others->begin() + static_cast<std::ptrdiff_t>(kept),
                    others->end(), [&](const StoredResult& a, const StoredResult& b) {
                      // For a score of 100, the scores 97 and 103 tie at distance 3 and the lower
                      // id goes first; 104 follows. The id makes the order the same on every
                      // request.
                      return distance(a) != distance(b) ? distance(a) < distance(b) : a.id < b.id;
                    });
  others->resize(kept);
  return true;
}

// The input shares the name `ids` with the checkboxes and the hidden field, so a form can send
// several `ids=` values that read_ids joins. Left blank, it adds no id.
std::string typed_ids_field() {
  return "<p><label>Result ids, separated by commas <input name=\"ids\" id=\"typed-ids\" "
         "size=\"40\" maxlength=\"130\"></label></p><p><button "
         "type=\"submit\">Compare</button></p>";
}

// One id or none: a form to choose the others instead of an error.
PageAnswer choose_page(const OpenStore& db, const Compared* first) {
  std::string body = "<h1>Compare results</h1>";
  if (first == nullptr) {
    body +=
        "<p id=\"choose-hint\">Choose 2 to 8 results on a CPU model's page and press "
        "<em>Compare the chosen results</em>, or type their ids here.</p>"
        "<form class=\"choose\" method=\"get\" action=\"/compare\">" +
        typed_ids_field() + "</form>";
    return html_page(200, "Compare results", body, kChooseDescription);
  }
  const StoredResult& row = first->row;
  const std::string& version = row.submission.sarvolin_version;
  std::string id = id_text(row.id);
  body += "<p id=\"choose-hint\">Result <a href=\"" + result_href(row.id) + "\">" + id +
          "</a> (" + format_score(row.submission.score) + ", " + model_name_html(first->name) +
          ", " + format_time_utc(row.received_ms) +
          ") needs at least one more result to be compared with.</p>";
  // The hidden field stands before the other inputs, and browsers send fields in document order,
  // so this result stays the first and the others are measured against it.
  body +=
      "<form class=\"choose\" method=\"get\" action=\"/compare\"><input type=\"hidden\" "
      "name=\"ids\" value=\"" +
      id + "\">";
  std::vector<StoredResult> others;
  if (!nearest_of_model(db, row, &others)) return unreadable_page();
  if (!others.empty()) {
    body +=
        "<fieldset><legend>Results of the same model and version, nearest in score"
        "</legend><ul class=\"choices\" id=\"choices\">";
    for (const StoredResult& other : others) {
      std::string other_id = id_text(other.id);
      body += "<li><label><input type=\"checkbox\" name=\"ids\" value=\"" + other_id + "\"> " +
              other_id + ": " + format_score(other.submission.score) + ", " +
              format_time_utc(other.received_ms) + "</label></li>";
    }
    body += "</ul></fieldset>";
  }
  body += typed_ids_field() + "</form>";
  // Built with a plain "&", since html_attr escapes the whole link below; writing "&amp;" here
  // would escape it twice. A held result is linked without the highlight.
  std::string model_link = model_href(row.model_key) + "?version=" + url_component(version) +
                           (row.held ? "" : "&highlight=" + id);
  body += "<p>Or choose among all of them on <a href=\"" + html_attr(model_link) +
          "\">the model's page</a>.</p>";
  return html_page(200, "Compare results", body, kChooseDescription);
}

}  // namespace

PageAnswer compare_page(const OpenStore& db, std::string_view raw_query) {
  Params params;
  std::vector<uint64_t> ids;
  std::string format;
  BadParam bad;
  // The order matters: parse_params fills `params` for the two checks after it, and the first
  // check to fail stops the chain, leaving its message in `bad`.
  if (!parse_params(raw_query, {"ids", "format"}, &params, &bad, {"ids"}) ||
      !read_ids(params, &ids, &bad) ||
      !choice_param(params, "format", {"html", "csv"}, &format, &bad)) {
    return bad_request_page(bad);
  }
  std::vector<Compared> rows;
  // Results of the same model and version share one name lookup. The version is in the key because
  // the name is read for a version and model together.
  std::map<std::pair<std::string, std::string>, std::string> names;  // (version, model)
  for (uint64_t id : ids) {
    Compared c;
    bool found = false;
    // One unreadable or unknown id answers for the whole request; no comparison is shown with a
    // result left out.
    if (!read_result(db, id, &c.row, &found)) return unreadable_page();
    if (!found) {
      return not_found_page("There is no result with the id " + id_text(id) +
                            " (it may have been removed).");
    }
    const auto key = std::make_pair(c.row.submission.sarvolin_version, c.row.model_key);
    // Asks whether the key is present rather than whether the name is empty, so an empty name is
    // not read again.
    if (names.count(key) == 0 && !read_shown_name(db, key.first, key.second, &names[key]))
      return unreadable_page();
    c.name = names[key];
    rows.push_back(std::move(c));
  }
  // Each id has added its row or ended the request by now, so this counts the ids given: none or
  // one gets the form, but a CSV request is refused, as a form is no use to a download.
  if (rows.size() < kMinIds) {
    if (format == "csv") return bad_request_page({"ids", "at least 2 result ids for a CSV"});
    return choose_page(db, rows.empty() ? nullptr : &rows[0]);
  }
  if (format == "csv") return csv_answer("compare.csv", compare_csv(rows));
  std::string body = "<h1>Comparison</h1>" + summary_line(rows.size(), "");
  body += fields_table(rows) + bars(rows) + exports(rows);
  return html_page(200, "Comparison", body,
                   "sarvolin CPU benchmark results side by side: " +
                       count_of(rows.size(), "result", "results") +
                       " with their scores on one scale, as ratios to the first, and every field "
                       "that differs marked.");
}
