// What every page shares: the query parameters, the page frame with its
// security headers, error pages, number and time formats, and the links.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pages.h"

// Decoded query parameters in their order.
struct Params {
  std::vector<std::pair<std::string, std::string>> items;
};

// What was wrong with the request: the parameter and the rule it broke.
struct BadParam {
  std::string name;
  std::string rule;
};

// Splits and decodes `raw`; refuses a malformed escape, a name not in
// `known` and one given twice unless it is `repeatable` (a form's
// checkboxes share one name).
bool parse_params(std::string_view raw, std::initializer_list<std::string_view> known, Params* out,
                  BadParam* bad, std::initializer_list<std::string_view> repeatable = {});
// The value of `name`; an empty value counts as absent (a form's blank
// field), so nullptr either way.
const std::string* param(const Params& params, std::string_view name);
// An integer parameter in [low, high]; `fallback` when absent.
bool int_param(const Params& params, std::string_view name, int64_t low, int64_t high,
               int64_t fallback, int64_t* out, BadParam* bad);
// A text parameter of at most `max_bytes`; "" when absent.
bool text_param(const Params& params, std::string_view name, std::size_t max_bytes,
                std::string* out, BadParam* bad);
// One of `choices`; `choices[0]` when absent.
bool choice_param(const Params& params, std::string_view name,
                  std::initializer_list<std::string_view> choices, std::string* out, BadParam* bad);

// The headers of every HTML answer, here and nowhere else: scripts, frames,
// plugins and foreign styles are refused, forms post only to this site.
// Headers that every answer of the server carries, HTML or not (nosniff,
// the referrer policy), are the HTTP program's (format_answer).
std::vector<std::pair<std::string, std::string>> html_headers();

// A whole HTML page: `title` and `body` are HTML already escaped;
// `description`, plain text, is what search engines show under the title
// (the site's own sentence when empty, as for error pages).
PageAnswer html_page(int status, std::string_view title, std::string_view body,
                     std::string_view description = "");
PageAnswer csv_answer(std::string_view file_name, std::string body);
// The same answer with its body in pieces.
PageAnswer csv_answer_in_pieces(std::string_view file_name, BodyPieces pieces);
PageAnswer bad_request_page(const BadParam& bad);
PageAnswer not_found_page(std::string_view what);
// 503: the database could not be read for this page (the log says why).
PageAnswer unreadable_page();

// A score as the benchmark prints it: two decimals.
std::string format_score(double score);
std::string format_number(double value, int decimals);
// Milliseconds since the epoch as "2026-12-20 08:24:36 UTC".
std::string format_time_utc(int64_t ms);
// A count with a comma between each three digits: "100,016".
std::string format_count(std::size_t n);
// "1 result" / "12,345 results".
std::string count_of(std::size_t n, std::string_view one, std::string_view many);
// "73rd" for a rank in [0, 100], rounded down, at most 99th.
std::string ordinal_percentile(double rank);

// A model's shown name (names.h) as HTML text; an empty one is named as
// such rather than shown as a blank.
std::string model_name_html(std::string_view name);

// A table in a box of its own: at a desktop's width a table wider than the
// screen scrolls inside it (a region the keyboard can reach and scroll,
// named by `label`); on a phone the style sheet lays the rows out as
// cards instead. `table` is the whole <table> element.
std::string table_box(std::string_view label, std::string_view table);
// A table cell whose value a phone's card names by `label`: <td
// class="css_class" data-label="label">value_html</td>.
std::string labelled_cell(std::string_view css_class, std::string_view label,
                          std::string_view value_html);

std::string result_href(uint64_t id);
std::string model_href(std::string_view model_key);
// "?a=1&b=2" from the pairs that have values, each part URL-encoded and
// the whole ready for an attribute; "" when none.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs);

// A column heading that sorts by `column` (data-sort), with an arrow on the
// active one; `href` is the link, not yet escaped.
std::string sort_link_html(std::string_view column, std::string_view label, bool active,
                           bool descending, const std::string& href);
// The order a click on a heading asks for: the other one on the active
// column, `first` on another.
std::string next_order(bool active, std::string_view order, std::string_view first);
// "Other versions: 1.9.0 (12 results), 1.2.0 (3 results)": `versions`
// (each with its results, in the order given) but `shown`, each linked by
// `href` (not yet escaped); "" when there is no other.
std::string versions_html(const std::vector<std::pair<std::string, std::size_t>>& versions,
                          std::string_view shown,
                          const std::function<std::string(const std::string&)>& href);

// One page of a listing: rows [begin, end) of `pages` pages.
struct PageSlice {
  std::size_t begin = 0;
  std::size_t end = 0;
  int64_t page = 1;
  int64_t pages = 0;
};
inline constexpr int64_t kRowsPerPage = 50;
inline constexpr int64_t kMaxPage = 1000000;
// Page `page` (from 1) of `rows` rows; a page past the last (other than the
// first of an empty listing) is refused.
bool page_slice(std::size_t rows, int64_t page, PageSlice* out, BadParam* bad);
// "← previous · page 2 of 5 · next →" under a listing, "" when there is one
// page; `href` gives the attribute-ready link to a page.
std::string pager_html(const PageSlice& slice, const std::function<std::string(int64_t)>& href);

// The one sentence that says how many results a page summarises.
std::string summary_line(std::size_t results, std::string_view what);
