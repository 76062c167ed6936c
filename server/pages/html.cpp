// Parameters, the page frame, error pages and formats.
#include "html.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <ctime>

#include "escape.h"
#include "id_text.h"
#include "site_files.h"
#include "text.h"

// Turns a raw query string into checked parameters and builds the answers and HTML fragments that
// the pages send back. A page parses the query once into Params, then reads each value through the
// typed readers, which look it up with param; the first failure fills a BadParam, which
// bad_request_page turns into a 400. The HTML answers here go through html_page, so they share one
// frame and one set of headers. The formatting and link helpers hold no state and return strings
// ready to be joined into a body.
bool parse_params(std::string_view raw, std::initializer_list<std::string_view> known, Params* out,
                  BadParam* bad, std::initializer_list<std::string_view> repeatable) {
  out->items.clear();
  Query query;
  QueryFault fault;
  // A fault found while splitting or decoding ends the parse before a name is compared with the
  // known ones, so out stays empty.
  if (!read_query(raw, &query, &fault, repeatable)) {
    *bad = {std::move(fault.name), query_fault_rule(fault.error)};
    return false;
  }
  for (QueryItem& item : query.items) {
    // An unknown name refuses the whole request instead of being skipped, so a mistyped filter
    // cannot pass for an unfiltered page. Items accepted before it remain in out, so callers must
    // not use out after false.
    if (std::find(known.begin(), known.end(), item.name) == known.end()) {
      *bad = {std::move(item.name), "unknown parameter"};
      return false;
    }
    out->items.emplace_back(std::move(item.name), std::move(item.value));
  }
  return true;
}

// The first item of that name decides, even where a repeatable name has more: with q empty and
// then q=x the result is nullptr. The pointer refers into params and holds only while its items
// stay unchanged.
const std::string* param(const Params& params, std::string_view name) {
  for (const auto& item : params.items) {
    if (item.first == name) return item.second.empty() ? nullptr : &item.second;
  }
  return nullptr;
}

// The fallback is not checked against the range, so it can be a value that a visitor cannot type:
// the leaderboard reads threads from 1 up with fallback 0, and 0 then means no filter.
bool int_param(const Params& params, std::string_view name, int64_t low, int64_t high,
               int64_t fallback, int64_t* out, BadParam* bad) {
  const std::string* value = param(params, name);
  if (value == nullptr) {
    *out = fallback;
    return true;
  }
  if (!parse_integer(*value, low, high, out)) {
    *bad = {std::string(name),
            "a whole number from " + std::to_string(low) + " to " + std::to_string(high)};
    return false;
  }
  return true;
}

// The limit counts decoded bytes, not characters: 255 bytes hold 127 letters of two UTF-8 bytes
// each. Clearing out first means a refused text leaves an empty string and not an earlier value.
bool text_param(const Params& params, std::string_view name, std::size_t max_bytes,
                std::string* out, BadParam* bad) {
  const std::string* value = param(params, name);
  out->clear();
  if (value == nullptr) return true;
  if (value->size() > max_bytes) {
    *bad = {std::string(name), "longer than " + std::to_string(max_bytes) + " bytes"};
    return false;
  }
  *out = *value;
  return true;
}

// The list must not be empty, since its first entry is read as the default. The comparison is
// exact, case included, so DESC is refused where desc is listed.
bool choice_param(const Params& params, std::string_view name,
                  std::initializer_list<std::string_view> choices, std::string* out,
                  BadParam* bad) {
  const std::string* value = param(params, name);
  if (value == nullptr) {
    *out = std::string(*choices.begin());
    return true;
  }
  if (std::find(choices.begin(), choices.end(), *value) == choices.end()) {
    std::string rule = "one of";
    for (std::string_view choice : choices) rule += " " + std::string(choice);
    *bad = {std::string(name), rule};
    return false;
  }
  *out = *value;
  return true;
}

// connect-src 'self' opens nothing a page does (no script may run), but
// tools that read the site from inside one of its pages, as Lighthouse
// reads robots.txt, fetch under the page's policy.
std::vector<std::pair<std::string, std::string>> html_headers() {
  // The directives form-action, base-uri and frame-ancestors do not fall back to default-src, so
  // each has to be named to be limited. With style-src at 'self' alone, inline styles are refused,
  // so page fragments must take their looks from the style sheet.
  return {
      {"Content-Security-Policy",
       "default-src 'none'; connect-src 'self'; style-src 'self'; img-src 'self'; "
       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},  // for browsers that predate frame-ancestors
  };
}

namespace {

constexpr std::string_view kSiteDescription =
    "Results of the sarvolin CPU benchmark: processors ranked by their median multicore score.";

}  // namespace

PageAnswer html_page(int status, std::string_view title, std::string_view body,
                     std::string_view description) {
  PageAnswer answer;
  answer.status = status;
  answer.content_type = "text/html; charset=utf-8";
  answer.headers = html_headers();
  // The extra kilobyte leaves room for the frame around the body, so the appends below seldom need
  // to reallocate; a longer frame would still be correct.
  answer.body.reserve(body.size() + 1024);
  answer.body +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"description\" content=\"";
  // The description is escaped here because callers give plain text, while title and body below
  // are added as they come.
  answer.body += html_attr(description.empty() ? kSiteDescription : description);
  answer.body += "\"><title>";
  answer.body += title;
  answer.body +=
      " - sarvolin results</title><link rel=\"icon\" href=\"/favicon.ico\">"
      "<link rel=\"stylesheet\" href=\"";
  answer.body += style_sheet_path();
  answer.body +=
      "\"></head>\n<body>"
      "<header><a class=\"home\" href=\"/\">sarvolin results</a></header>\n<main>";
  answer.body += body;
  answer.body +=
      "</main>\n<footer>Scores of different sarvolin versions are not comparable; "
      "every figure here counts one version.</footer></body></html>\n";
  return answer;
}

// The file name goes between quotes unescaped, so it must hold no quote, backslash or line break;
// the leaderboard passes a fixed name.
PageAnswer csv_answer(std::string_view file_name, std::string body) {
  PageAnswer answer;
  answer.status = 200;
  answer.content_type = "text/csv; charset=utf-8";
  answer.headers.emplace_back("Content-Disposition",
                              "attachment; filename=\"" + std::string(file_name) + "\"");
  answer.body = std::move(body);
  return answer;
}

PageAnswer csv_answer_in_pieces(std::string_view file_name, BodyPieces pieces) {
  // Starting from an empty body keeps the status and headers the same for both kinds of CSV
  // answer.
  PageAnswer answer = csv_answer(file_name, {});
  answer.pieces = std::move(pieces);
  return answer;
}

// Both parts are escaped, since the name of an unknown parameter is the visitor's own text. The
// rule is set after a colon and closed with a full stop here, so rules are written as phrases
// without one.
PageAnswer bad_request_page(const BadParam& bad) {
  std::string body = "<h1>Bad request</h1><p class=\"error\">The parameter <code>" +
                     html_text(bad.name) + "</code> is wrong: " + html_text(bad.rule) +
                     ".</p><p><a href=\"/\">Back to the leaderboard</a></p>";
  return html_page(400, "Bad request", body);
}

// The text is plain and is escaped here; it must be a whole sentence with its own full stop, as
// none is added.
PageAnswer not_found_page(std::string_view what) {
  std::string body = "<h1>Not found</h1><p class=\"error\">" + html_text(what) +
                     "</p><p><a href=\"/\">Back to the leaderboard</a></p>";
  return html_page(404, "Not found", body);
}

PageAnswer unreadable_page() {
  return html_page(503, "Cannot read the results",
                   "<h1>Cannot read the results</h1><p class=\"error\">The results cannot be "
                   "read right now. Please try again in a moment.</p><p><a href=\"/\">Back to "
                   "the leaderboard</a></p>");
}

PageAnswer no_such_page() { return not_found_page("There is no page at this address."); }

PageAnswer bad_parameter_page(std::string_view name, std::string_view rule) {
  return bad_request_page({std::string(name), std::string(rule)});
}

PageAnswer method_not_allowed_page(std::string_view allow) {
  return html_page(405, "Method not allowed",
                   "<h1>Method not allowed</h1><p class=\"error\">This address answers " +
                       html_text(allow) +
                       " only.</p><p><a href=\"/\">Back to the leaderboard</a></p>");
}

// The work may go on after this answer: a change asked for can still be
// made, so the page must not say it was not.
PageAnswer too_late_page(bool outcome_unknown) {
  const std::string what =
      outcome_unknown
          ? "The server did not finish in time, so the outcome is not known yet: the change may "
            "still be made. Sending the same form again tells whether it was."
          : "The server did not answer in time. Please try again in a moment.";
  return html_page(503, "No answer in time",
                   "<h1>No answer in time</h1><p class=\"error\">" + what +
                       "</p><p><a href=\"/\">Back to the leaderboard</a></p>");
}

PageAnswer busy_page(bool whole_queue) {
  const std::string what =
      whole_queue ? "The server has too many requests waiting. Please try again in a moment."
                  : "Too many requests from your address are waiting. Please try again in a "
                    "moment.";
  return html_page(503, "Too busy",
                   "<h1>Too busy</h1><p class=\"error\">" + what +
                       "</p><p><a href=\"/\">Back to the leaderboard</a></p>");
}

// std::to_chars writes what printf's "%.*f" writes, several times faster (a
// model page formats a few hundred numbers); the buffer holds any double.
std::string format_number(double value, int decimals) {
  // The largest double has 309 digits before the point; with a sign and the point that leaves room
  // for 201 decimals.
  char text[512];
  auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // The conversion fails only when the text does not fit, which takes a very large number of
  // decimals; infinities and NaN are written as words, not as "?".
  if (error != std::errc()) return "?";
  // to_chars writes no terminating zero, so the end it returns has to bound the string.
  return std::string(text, end);
}

std::string format_score(double score) { return format_number(score, 2); }

std::string format_time_utc(int64_t ms) {
  // The division drops the milliseconds: 1999 gives second 1.
  auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string format_count(std::size_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
  // then 1,234,567. Stopping at three digits or fewer avoids a leading comma and keeps the
  // unsigned index from wrapping.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
  // Only exactly one takes the singular, so zero reads "0 results".
  return format_count(n) + " " + std::string(n == 1 ? one : many);
}

std::string ordinal_percentile(double rank) {
  // Clamping comes before the cut to a whole number: 73.8 gives 73 and "73rd", while 100 gives
  // "99th".
  auto whole = static_cast<int>(std::clamp(rank, 0.0, 99.0));
  const char* suffix = "th";
  // Numbers ending in 11, 12 and 13 keep "th" although their last digit would choose another
  // suffix: 12 is "12th", 22 is "22nd".
  if (whole % 100 < 11 || whole % 100 > 13) {
    if (whole % 10 == 1) suffix = "st";
    if (whole % 10 == 2) suffix = "nd";
    if (whole % 10 == 3) suffix = "rd";
  }
  return std::to_string(whole) + suffix;
}

// The result is markup in both cases, so callers insert it as it is; escaping it again would show
// the tags.
std::string model_name_html(std::string_view name) {
  return name.empty() ? "<em>(no model name)</em>" : html_text(name);
}

std::string table_box(std::string_view label, std::string_view table) {
  return "<div class=\"table-box\" role=\"region\" tabindex=\"0\" aria-label=\"" +
         html_attr(label) + "\">" + std::string(table) + "</div>";
}

// Only the label is escaped. The class must be a fixed name, and the value is HTML, such as the
// links and the spread bar of the leaderboard.
std::string labelled_cell(std::string_view css_class, std::string_view label,
                          std::string_view value_html) {
  std::string html = "<td";
  if (!css_class.empty()) html += " class=\"" + std::string(css_class) + "\"";
  return html + " data-label=\"" + html_attr(label) + "\">" + std::string(value_html) + "</td>";
}

std::string result_href(uint64_t id) { return "/results/" + id_text(id); }

std::string model_href(std::string_view model_key) { return "/cpus/" + url_component(model_key); }

std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Leaving out empty values loses nothing, because param reads a blank value as an absent one.
    if (value.empty()) continue;
    // The separator is already escaped for an attribute: sort=median and order=desc give
    // ?sort=median&amp;order=desc. Passing the result through html_attr would escape it twice.
    out += out.empty() ? "?" : "&amp;";
    out += url_component(name) + "=" + url_component(value);
  }
  return out;
}

// The href is inserted as given, so it must be attribute-ready, as query_string leaves it; column
// and label are plain text and are escaped here. The arrow shows the present order, while the link
// asks for the next one.
std::string sort_link_html(std::string_view column, std::string_view label, bool active,
                           bool descending, const std::string& href) {
  std::string arrow = active ? (descending ? " \xE2\x96\xBC" : " \xE2\x96\xB2") : "";
  return "<a class=\"sort\" data-sort=\"" + html_attr(column) + "\" href=\"" + href + "\">" +
         html_text(label) + arrow + "</a>";
}

std::string next_order(bool active, std::string_view order, std::string_view first) {
  if (!active) return std::string(first);
  // Any order other than "desc" turns into "desc", so two clicks on the active heading return to
  // where it was.
  return order == "desc" ? "asc" : "desc";
}

std::string versions_html(const std::vector<std::pair<std::string, std::size_t>>& versions,
                          std::string_view shown,
                          const std::function<std::string(const std::string&)>& href) {
  std::string links;
  for (const auto& [text, results] : versions) {
    if (text == shown) continue;
    // Here the link is escaped, unlike in sort_link_html, so the callback must return a plain one;
    // a result of query_string with several pairs would be escaped twice.
    links += (links.empty() ? "" : ", ") + std::string("<a href=\"") + html_attr(href(text)) +
             "\">" + html_text(text) + "</a> (" + count_of(results, "result", "results") + ")";
  }
  return links.empty() ? "" : "<p class=\"versions\" id=\"versions\">Other versions: " + links + "</p>";
}

bool page_slice(std::size_t rows, int64_t page, PageSlice* out, BadParam* bad) {
  auto per_page = static_cast<std::size_t>(kRowsPerPage);
  // Rounds up: 100 rows make 2 pages, 101 make 3, and none make 0.
  out->pages = static_cast<int64_t>((rows + per_page - 1) / per_page);
  // Taking at least 1 lets page 1 of an empty listing through. The page must be 1 or more on
  // entry, because page - 1 is made unsigned below; the leaderboard ensures this through
  // int_param.
  if (page > std::max<int64_t>(out->pages, 1)) {
    *bad = {"page", "beyond the last page, " + std::to_string(out->pages)};
    return false;
  }
  out->page = page;
  out->begin = std::min(rows, static_cast<std::size_t>(page - 1) * per_page);
  // The last page is cut at the row count: page 3 of 120 rows is [100, 120). An empty listing
  // gives [0, 0), so a loop over the slice does nothing.
  out->end = std::min(rows, out->begin + per_page);
  return true;
}

std::string pager_html(const PageSlice& slice, const std::function<std::string(int64_t)>& href) {
  if (slice.pages <= 1) return "";
  std::string html = "<nav class=\"pager\">";
  // The previous and next links appear only where such a page exists, so they do not lead to a
  // page that page_slice refuses.
  if (slice.page > 1) {
    html += "<a rel=\"prev\" href=\"" + href(slice.page - 1) + "\">&larr; previous</a> ";
  }
  html += "page " + std::to_string(slice.page) + " of " + std::to_string(slice.pages);
  if (slice.page < slice.pages) {
    html += " <a rel=\"next\" href=\"" + href(slice.page + 1) + "\">next &rarr;</a>";
  }
  return html + "</nav>";
}

// The text in what is HTML and follows the count directly, so it must be escaped already and start
// with its own space, or be empty.
std::string summary_line(std::size_t results, std::string_view what) {
  return "<p class=\"summary\" id=\"summary\">This page summarises " +
         count_of(results, "result", "results") + std::string(what) + ".</p>";
}
