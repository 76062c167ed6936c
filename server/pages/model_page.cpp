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
#include "page_reads.h"
#include "version_order.h"
#include "text.h"
#include "views.h"

namespace {

// The checked query parameters. read_request fills them, and find_view later puts the newest
// version into an empty `version`. The has_ flags tell an absent id from one whose value is 0.
struct ModelRequest {
  std::string version;
  bool has_highlight = false;
  uint64_t highlight = 0;
  std::string sort;
  std::string order;
  // The keyset cursor: the listing starts after this result (the last one
  // of the page before); else at the highlighted result, else at the top.
  bool has_after = false;
  uint64_t after = 0;
  std::string format;
};

// Stops at the first parameter that fails and describes it in `bad`. `r` may then be half filled,
// so read_view sends a bad-request page without using it. Only the form of the values is checked
// here; whether the ids and the version exist is left to find_view and model_page, which read the
// store.
bool read_request(std::string_view raw, ModelRequest* r, BadParam* bad) {
  Params params;
  if (!parse_params(raw, {"version", "highlight", "sort", "order", "after", "format"}, &params,
                    bad)) {
    return false;
  }
  if (!text_param(params, "version", 32, &r->version, bad)) return false;
  // An empty version is let through on purpose: it means the newest one, which is not known until
  // the store has been read.
  if (!r->version.empty() && !is_version(r->version)) {
    *bad = {"version", "a version of the form D.D.D"};
    return false;
  }
  if (const std::string* text = param(params, "highlight")) {
    if (!parse_id_text(*text, &r->highlight)) {
      *bad = {"highlight", "a result id of 13 letters and digits"};
      return false;
    }
    // Set only after the id has parsed, so a true flag guarantees a usable id in `highlight`. The
    // `after` cursor below follows the same rule.
    r->has_highlight = true;
  }
  if (const std::string* text = param(params, "after")) {
    if (!parse_id_text(*text, &r->after)) {
      *bad = {"after", "a result id of 13 letters and digits"};
      return false;
    }
    r->has_after = true;
  }
  return choice_param(params, "sort", {"score", "received", "threads", "memory"}, &r->sort, bad) &&
         choice_param(params, "order", {"desc", "asc"}, &r->order, bad) &&
         choice_param(params, "format", {"html", "csv"}, &r->format, bad);
}

// The whole GiB number is the subgroup's key, so 0 stands for the sizes below one: 0 gives "under
// 1 GiB" and 16 gives "16 GiB".
std::string memory_label(int64_t gib) {
  if (gib < 1) return "under 1 GiB";
  return std::to_string(gib) + " GiB";
}

// One way of splitting a model's results into subgroups (the store keeps
// each subgroup's figures), and the subgroup's label.
struct Split {
  // Ends up in the table's element id, so "os" gives "split-os".
  const char* key;
  const char* title;
  const char* column;
  GroupKind kind;
};

// The order here is the order of the tables on the page. model_page keeps its SplitView array in
// step with this one by index, and sizes it from this array, so a new entry needs no change there.
// A new kind does need its own case in split_key, and in split_label if it is keyed by number.
const Split kSplits[] = {
    {"os", "By operating system", "Operating system", GroupKind::model_os},
    {"compiler", "By compiler", "Compiler", GroupKind::model_compiler},
    {"memory", "By memory size", "Memory", GroupKind::model_memory},
};

// Memory groups carry their value in split_number and the other kinds in split_text, so the kind
// decides which one is shown. The result is plain text; split_table escapes it.
std::string split_label(const GroupSummary& g) {
  return g.key.kind == GroupKind::model_memory ? memory_label(g.key.split_number)
                                               : g.key.split_text;
}

// The split group of `kind` that `row` falls in.
GroupKey split_key(const StoredResult& row, GroupKind kind) {
  // The field the kind does not use stays at "" or 0. The key has to match the stored group's key
  // exactly, since split_table compares the two with == and model_page passes this one to the
  // store's rank call.
  GroupKey key{row.submission.sarvolin_version, row.model_key, kind, "", 0};
  if (kind == GroupKind::model_os) key.split_text = row.submission.operating_system;
  if (kind == GroupKind::model_compiler) key.split_text = row.submission.compiler;
  if (kind == GroupKind::model_memory) key.split_number = memory_gib(row.submission.memory_mb);
  return key;
}

// One split's subgroups, with the highlighted result's place in its own.
struct SplitView {
  std::vector<GroupSummary> groups;  // counted ones, by label
  // `place` means something only when this is true; model_page sets it after the rank read has
  // succeeded.
  bool has_place = false;
  ScoreRank place;  // the highlighted result's, in its subgroup
};

// Builds the heading and table of one split. A null `highlight` drops the "This result" column
// from both the head and the rows.
std::string split_table(const Split& split, const SplitView& sv, const StoredResult* highlight) {
  std::string html = "<table class=\"split cards\" id=\"split-" + std::string(split.key) +
                     "\"><thead><tr><th>" + std::string(split.column) +
                     "</th><th class=\"num\">Results</th><th class=\"num\">Median</th>"
                     "<th class=\"num\">10th</th><th class=\"num\">90th</th>"
                     "<th class=\"num\">Best</th>" +
                     (highlight != nullptr ? "<th>This result</th>" : "") + "</tr></thead><tbody>";
  const GroupKey mine = highlight != nullptr ? split_key(*highlight, split.kind) : GroupKey{};
  for (const GroupSummary& g : sv.groups) {
    // The null test comes first because `mine` is only a default key when nothing is highlighted,
    // and must not be taken for a real group.
    bool is_mine = highlight != nullptr && g.key == mine;
    html += std::string("<tr") + (is_mine ? " class=\"mine\"" : "") + "><td class=\"lead\">" +
            html_text(split_label(g)) + "</td>" +
            labelled_cell("num", "Results", format_count(static_cast<std::size_t>(g.counted))) +
            labelled_cell("num", "Median", format_score(g.median)) +
            labelled_cell("num", "10th", format_score(g.p10)) +
            labelled_cell("num", "90th", format_score(g.p90)) +
            labelled_cell("num", "Best", format_score(g.best));
    if (highlight != nullptr) {
      std::string place;
      if (is_mine && sv.has_place) {
        // A subgroup below kMinResultsForRank gets a sentence in place of a percentile. The count
        // tested is the one that came with the rank, not the group's own `counted`.
        if (sv.place.count < static_cast<int64_t>(kMinResultsForRank)) {
          place = "fewer than " + std::to_string(kMinResultsForRank) + " results: no percentile";
        } else {
          place = ordinal_percentile(rank_percent(sv.place.below, sv.place.equal, sv.place.count)) +
                  " percentile";
        }
      }
      // Rows other than the highlighted result's own still need a cell, or they would be one
      // column short of the head.
      html += place.empty() ? "<td class=\"place\"></td>"
                            : labelled_cell("place", "This result", place);
    }
    html += "</tr>";
  }
  return "<h3>" + std::string(split.title) + "</h3>" +
         table_box(std::string(split.title) + ", scrolls sideways", html + "</tbody></table>");
}

constexpr const char* kExportHeader =
    "id,cpu,model_key,cpu_cores,cpu_threads,memory_mb,operating_system,compiler,"
    "sarvolin_version,score,duration_ms,received_ms\r\n";

// The fields must stay in the order of kExportHeader, twelve in each, and end in the same CRLF.
// Text taken from a result goes through csv_cell; the id and the numbers are written as they are.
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

// Anything unrecognised falls back to score. read_request has already limited `sort` to its four
// choices, so in practice only "score" gets there. A new choice has to be added in both places.
ModelOrder model_order(std::string_view sort) {
  if (sort == "received") return ModelOrder::received;
  if (sort == "threads") return ModelOrder::threads;
  if (sort == "memory") return ModelOrder::memory;
  return ModelOrder::score;
}

// Builds a link to this page that keeps the version and the highlight, plus whatever the caller
// adds. The cursor and the format are not carried over by themselves, so a link that changes the
// sort starts a fresh listing instead of resuming from a row of the old order. `extra` is taken by
// value so that its strings can be moved out.
std::string link_with(const std::string& base, const ModelRequest& r,
                      std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"version", r.version}, {"highlight", r.has_highlight ? id_text(r.highlight) : ""}};
  for (auto& pair : extra) pairs.push_back(std::move(pair));
  return html_attr(base) + query_string(pairs);
}

// What the page is about, once the request has been checked against the store.
struct ModelView {
  std::string model;  // the key
  std::string base;   // the page's path
  std::vector<std::pair<std::string, std::size_t>> versions;  // with results, newest first
  std::string name;   // shown
  GroupSummary group;  // of the model in the page's version
  // Becomes true only after find_view has checked the result against the model and version, so
  // later code tests this flag before it uses `highlight`.
  bool has_highlight = false;
  StoredResult highlight;
};

// The model's group in each version that has one, newest first.
bool model_versions(const OpenStore& db, const std::string& model, ModelView* v) {
  std::vector<VersionTotals> all;
  if (!read_found(db.ops->versions(db.store, &all))) return false;
  // The arguments are swapped to sort in descending order. find_view relies on this when it takes
  // the front entry as the default version.
  std::sort(all.begin(), all.end(), [](const VersionTotals& a, const VersionTotals& b) {
    return version_less(b.version, a.version);
  });
  for (const VersionTotals& version : all) {
    GroupSummary g;
    const StoreStatus status =
        db.ops->group(db.store, {version.version, model, GroupKind::model, "", 0}, &g);
    if (!read_ok(status)) return false;
    // A status that read_ok accepts but that is not ok leaves the version out. Held results count
    // towards being listed, so a version with 0 counted and 3 held appears with the number 0, and
    // its page can still be opened.
    if (status.code == StoreCode::ok && g.counted + g.held > 0)
      v->versions.emplace_back(version.version, static_cast<std::size_t>(g.counted));
  }
  return true;
}

// Finds the model, its version and the highlighted result; an answer to
// send instead when one of them is not there.
bool find_view(const OpenStore& db, std::string_view encoded_model, ModelRequest* r,
               ModelView* v, PageAnswer* refusal) {
  // A name that does not decode, or could not be a model key, skips the store. `versions` then
  // stays empty, and the request gets the same not-found page as an unknown model.
  const bool decoded = percent_decode(encoded_model, false, &v->model);
  if (decoded && could_be_model_key(v->model) && !model_versions(db, v->model, v)) {
    *refusal = unreadable_page();
    return false;
  }
  if (v->versions.empty()) {
    *refusal = not_found_page("No results of the CPU model \"" + v->model + "\".");
    return false;
  }
  // Must come after the empty check above, since front() needs an entry. It writes into the
  // request itself, so links built from `r` later name the version explicitly.
  if (r->version.empty()) r->version = v->versions.front().first;
  const auto has = [&](const auto& version) { return version.first == r->version; };
  if (std::none_of(v->versions.begin(), v->versions.end(), has)) {
    *refusal = not_found_page("No results of " + v->model + " with sarvolin " + r->version + ".");
    return false;
  }
  const GroupKey key{r->version, v->model, GroupKind::model, "", 0};
  // The steps run left to right and stop at the first failure: the group is read, make_exact then
  // works on it in place, and the shown name comes last.
  if (!read_found(db.ops->group(db.store, key, &v->group)) || !make_exact(db, &v->group) ||
      !read_shown_name(db, r->version, v->model, &v->name)) {
    *refusal = unreadable_page();
    return false;
  }
  v->base = model_href(v->model);
  if (!r->has_highlight) return true;
  bool found = false;
  if (!read_result(db, r->highlight, &v->highlight, &found)) {
    *refusal = unreadable_page();
    return false;
  }
  if (!found) {
    *refusal = not_found_page("There is no result with the id " + id_text(r->highlight) + ".");
    return false;
  }
  // The highlight must belong to this very listing, because model_page starts the rows at it,
  // marks its score in the chart and ranks it in its subgroups. A held result is refused too, as
  // it is not among the counted ones.
  if (v->highlight.model_key != v->model || v->highlight.submission.sarvolin_version != r->version ||
      v->highlight.held) {
    *refusal = bad_request_page(
        {"highlight", "the result is not a counted result of this model and version"});
    return false;
  }
  v->has_highlight = true;
  return true;
}

// The request and its view, or the page to send instead.
bool read_view(const OpenStore& db, std::string_view encoded_model, std::string_view raw_query,
               ModelRequest* r, ModelView* v, PageAnswer* refusal) {
  BadParam bad;
  if (!read_request(raw_query, r, &bad)) {
    *refusal = bad_request_page(bad);
    return false;
  }
  return find_view(db, encoded_model, r, v, refusal);
}

// Takes only the version, model and order. The highlight and the cursor are left out, so an export
// covers the listing from its start.
ModelExport export_of(const ModelRequest& r, const ModelView& v) {
  ModelExport ex;
  ex.version = r.version;
  ex.model_key = v.model;
  ex.order = model_order(r.sort);
  ex.descending = r.order == "desc";
  return ex;
}

std::string heading(const ModelRequest& r, const ModelView& v) {
  std::string html = "<h1>" + model_name_html(v.name) + "</h1>";
  html +=
      "<p class=\"model-key\">Results grouped under the model key " +
      (v.model.empty() ? std::string("that is empty") : "<code>" + html_text(v.model) + "</code>") +
      ".</p>";
  html += summary_line(static_cast<std::size_t>(v.group.counted),
                       " of this model with sarvolin " + html_text(r.version));
  html += held_line(static_cast<std::size_t>(v.group.held), held_href(r.version, v.model));
  // The version links leave out the highlight: a result belongs to one version, and find_view
  // would refuse it under another.
  html += versions_html(v.versions, r.version, [&](const std::string& version) {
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

std::string chart(const ModelView& v, const ModelScores& scores) {
  // Points into `v`, which outlives the calls below; null means that no score is marked.
  const double* marked = v.has_highlight ? &v.highlight.submission.score : nullptr;
  const auto counted = static_cast<std::size_t>(v.group.counted);
  const std::string label = "the scores of " + std::to_string(counted) + " results" +
                            (marked != nullptr ? "; the highlighted result is marked" : "");
  // Draws from scores.counts when it holds anything, else from the single scores in scores.each.
  // The median and the marker are the same either way.
  return (scores.counts.empty() ? score_chart_svg(scores.each, v.group.median, marked, label)
                                : score_chart_svg(scores.counts, v.group.median, marked, label)) +
         score_chart_legend(counted, v.group.median, marked, false);
}

// The listing's link to another page of it, attribute-ready.
std::string listing_href(const ModelRequest& r, const ModelView& v, const std::string& after) {
  return link_with(v.base, r, {{"sort", r.sort}, {"order", r.order}, {"after", after}});
}

// `rows` holds just the rows to show, and `more` says that at least one follows them. model_page
// works out both by asking for one row too many.
std::string results_table(const ModelRequest& r, const ModelView& v,
                          const std::vector<StoredResult>& rows, bool more) {
  // Each sort link passes no cursor, so a new order starts again at the highlighted result, or at
  // the top when there is none.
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
  for (const StoredResult& row : rows) {
    bool mine = v.has_highlight && v.highlight.id == row.id;
    std::string id = id_text(row.id);
    const Submission& sub = row.submission;
    // Ticked boxes are sent as repeated `ids` values to /compare. The highlighted result starts
    // out ticked, so one more tick is enough for a comparison of two.
    html += std::string("<tr") + (mine ? " class=\"mine\"" : "") +
            "><td class=\"pick\"><input type=\"checkbox\" name=\"ids\" value=\"" + id +
            "\" aria-label=\"compare " + id + "\"" + (mine ? " checked" : "") +
            "></td><td class=\"id\"><a href=\"" + result_href(row.id) + "\">" + id +
            "</a></td>" + labelled_cell("num score", "Score", format_score(sub.score)) +
            labelled_cell("num", "Threads", std::to_string(sub.cpu_threads)) +
            labelled_cell("num", "Memory (MB)", std::to_string(sub.memory_mb)) +
            labelled_cell("", "OS", html_text(sub.operating_system)) +
            labelled_cell("", "Compiler", html_text(sub.compiler)) +
            labelled_cell("", "Received", format_time_utc(row.received_ms)) + "</tr>";
  }
  html = "<h2>Results</h2><form class=\"choose\" id=\"choose\" method=\"get\" "
         "action=\"/compare\">" +
         table_box("the model's results, scrolls sideways", html + "</tbody></table>") +
         "<p><button type=\"submit\" id=\"compare-chosen\">Compare the "
         "chosen results</button> <span class=\"hint\">(2 to 8)</span></p></form>";
  // A listing opened at a highlight may begin in the middle of the order, so it counts as not
  // being the first page even without a cursor. That gives the reader a way back to the rows above
  // it.
  const bool first = !r.has_after && !v.has_highlight;
  if (first && !more) return html;
  html += "<nav class=\"pager\">";
  if (!first) {
    // The highlight is cleared in a copy, because keeping it would make the link open at the
    // highlighted row again instead of at the top.
    ModelRequest top = r;
    top.has_highlight = false;
    html += "<a rel=\"first\" href=\"" +
            link_with(v.base, top, {{"sort", r.sort}, {"order", r.order}}) +
            "\">&larr; first page</a>";
  }
  if (!first && more) html += " &middot; ";
  if (more && !rows.empty()) {
    // The cursor is the last row shown. The highlight stays in the link as well and keeps its
    // mark, but model_page looks at `after` first, so the listing still moves on.
    html += "<a rel=\"next\" href=\"" + listing_href(r, v, id_text(rows.back().id)) +
            "\">next &rarr;</a>";
  }
  return html + "</nav>";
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

// Decides how a request is answered. `refusal` is filled only for refused and `ex` only for
// export_csv, ready for the first call of model_export_piece. For a page neither is touched, and
// model_page reads the request again for itself.
PageAsk model_request(const OpenStore& db, std::string_view encoded_model,
                       std::string_view raw_query, ModelExport* ex, PageAnswer* refusal) {
  ModelRequest r;
  ModelView v;
  if (!read_view(db, encoded_model, raw_query, &r, &v, refusal)) return PageAsk::refused;
  if (r.format != "csv") return PageAsk::page;
  *ex = export_of(r, v);
  return PageAsk::export_csv;
}

// Appends the next piece of the CSV to `out` and keeps its position in `ex`, so the same `ex` must
// be passed until the answer is last or failed. After a failure `out` may already hold rows from
// earlier batches of this call.
PieceStep model_export_piece(const OpenStore& db, ModelExport* ex, std::size_t max_bytes,
                             std::string* out) {
  const std::size_t start = out->size();
  if (!ex->started) *out += kExportHeader;
  ex->started = true;
  // The size is tested between batches only, so a piece can exceed max_bytes by up to one batch.
  // The header counts towards it, while what `out` held before the call does not.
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
      // The next query resumes after this row and does not include it, so no row is written twice
      // where two batches or two pieces meet.
      ex->last = rows.back();
      ex->resumes = true;
    }
    // A short batch marks the end. With 1200 results the batches are 500, 500 and 200, and the
    // third ends the export; with exactly 1000 a further, empty read is needed to find out.
    if (rows.size() < static_cast<std::size_t>(kExportBatch)) return PieceStep::last;
  }
  return PieceStep::more;
}

PageAnswer model_page(const OpenStore& db, std::string_view encoded_model,
                      std::string_view raw_query) {
  ModelRequest r;
  ModelView v;
  PageAnswer refusal;
  if (!read_view(db, encoded_model, raw_query, &r, &v, &refusal)) return refusal;

  std::string body = heading(r, v);
  // Reached when the version has only held results. There are no scores to summarise, so the page
  // ends before the figures, the chart and the tables.
  if (v.group.counted == 0) {
    body += "<p class=\"empty\">Every result of this model is held back.</p>";
    return html_page(200, html_text(v.name), body, model_description(v.name, r.version, 0));
  }
  // The listing: after the cursor's row, else from the highlighted result.
  ModelListQuery q{r.version, v.model, model_order(r.sort), r.order == "desc", false, false, {},
                   static_cast<int>(kRowsPerPage) + 1};
  bool found = true;
  // The cursor wins over the highlight, which is what lets the next link carry both. If no result
  // has the cursor's id, `resumes` stays false and the listing starts at the top.
  if (r.has_after) {
    if (!read_result(db, r.after, &q.from, &found)) return unreadable_page();
    q.resumes = found;
  } else if (v.has_highlight) {
    q.from = v.highlight;
    q.resumes = true;
    // The highlighted row itself has to be shown first, whereas a cursor's row was already on the
    // page before and is skipped.
    q.inclusive = true;
  }
  std::vector<StoredResult> rows;
  ModelScores scores;
  SplitView splits[std::size(kSplits)];
  if (!read_found(db.ops->model_list(db.store, q, &rows)) ||
      !read_model_scores(db, v.group.key, v.group.counted, &scores))
    return unreadable_page();
  for (std::size_t i = 0; i < std::size(kSplits); ++i) {
    std::vector<GroupSummary> groups;
    if (!read_found(db.ops->groups(db.store, r.version, kSplits[i].kind, v.model, &groups)))
      return unreadable_page();
    for (GroupSummary& g : groups) {
      // Subgroups whose results are all held have no figures to show, so they get no row.
      if (g.counted == 0) continue;
      if (!make_exact(db, &g)) return unreadable_page();
      splits[i].groups.push_back(std::move(g));
    }
    // Compares keys, where memory is a number, and not labels, in which "16 GiB" would come before
    // "8 GiB".
    std::sort(splits[i].groups.begin(), splits[i].groups.end(),
              [](const GroupSummary& a, const GroupSummary& b) { return a.key < b.key; });
    if (v.has_highlight) {
      // Ranks the highlighted score within its own subgroup of this split, not within the whole
      // model, so each of the tables can show a different percentile.
      if (!read_found(db.ops->rank(db.store, split_key(v.highlight, kSplits[i].kind),
                                   v.highlight.submission.score, &splits[i].place)))
        return unreadable_page();
      splits[i].has_place = true;
    }
  }
  const bool more = rows.size() > static_cast<std::size_t>(kRowsPerPage);
  // Drops the extra row before anything is drawn. The last row shown then becomes the cursor, and
  // the dropped one opens the next page.
  if (more) rows.pop_back();
  const GroupSummary& g = v.group;
  body += figures({static_cast<std::size_t>(g.counted), g.median, g.p10, g.p90, g.best});
  body += chart(v, scores);
  body += "<h2>How its results split</h2>";
  for (std::size_t i = 0; i < std::size(kSplits); ++i)
    body += split_table(kSplits[i], splits[i], v.has_highlight ? &v.highlight : nullptr);
  body += results_table(r, v, rows, more);
  body += exports(r, v);
  return html_page(200, html_text(v.name), body,
                   model_description(v.name, r.version, static_cast<std::size_t>(g.counted)));
}
