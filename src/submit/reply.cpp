// The reply's head is read line by line: a line ends at a line feed, with
// or without a carriage return before it, and the head ends at the first
// empty line. Header names match without regard to case; a header that
// appears twice counts by its first line. Nothing the server sent is shown
// unless every byte of it is in the small sets below, so a hostile server
// cannot put control sequences on the user's terminal.

#include "submit/reply.h"

#include <cstddef>
#include <string>

#include "submit/status_line.h"

namespace {

using std::string_view;

constexpr std::size_t kNone = string_view::npos;
// Far beyond any body that fits the client's read, and small enough that
// the digits cannot overflow.
constexpr std::size_t kLargestContentLength = std::size_t{1} << 40;
constexpr std::size_t kDecimalBase = 10;

struct Head {
  bool complete;               // the empty line that ends it has arrived
  std::size_t body_start;      // where the body begins, when complete
  bool has_location;
  string_view location;        // the first Location value, blanks trimmed
  bool has_content_length;
  std::size_t content_length;  // kNone when absent or not a number
};

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_path_character(char c) {
  return is_letter_or_digit(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(string_view a, string_view lower_case) {
  if (a.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower_case[i]) return false;
  return true;
}

// HTTP's optional white space around a header value.
string_view trim_blanks(string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::size_t decimal_or_none(string_view digits) {
  if (digits.empty()) return kNone;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kNone;
    value = value * kDecimalBase + static_cast<std::size_t>(c - '0');
    if (value > kLargestContentLength) return kNone;
  }
  return value;
}

void note_field(Head* head, string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == kNone) return;
  const string_view name = line.substr(0, colon);
  const string_view value = trim_blanks(line.substr(colon + 1));
  if (same_ignoring_case(name, "location") && !head->has_location) {
    head->has_location = true;
    head->location = value;
  } else if (same_ignoring_case(name, "content-length") && !head->has_content_length) {
    head->has_content_length = true;
    head->content_length = decimal_or_none(value);
  }
}

// The header lines that have arrived whole, after the status line (which
// must have ended).
Head scan_head(string_view reply, std::size_t status_end) {
  Head head = {false, 0, false, {}, false, kNone};
  std::size_t at = status_end + 1;
  for (;;) {
    const std::size_t end = reply.find('\n', at);
    if (end == kNone) return head;
    string_view line = reply.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (line.empty()) {
      head.complete = true;
      head.body_start = at;
      return head;
    }
    note_field(&head, line);
  }
}

// Read from a terminated copy of the whole reply, exactly as the outcome
// line reads it, so the two never disagree.
bool success_reply(string_view reply) {
  const std::string terminated(reply);
  return is_success_status(parse_status(terminated.c_str()));
}

// The body's bytes that have arrived, up to its Content-Length.
string_view body_of(string_view reply, const Head& head) {
  const string_view body = reply.substr(head.body_start);
  return head.content_length < body.size() ? body.substr(0, head.content_length) : body;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_json_blanks(string_view text, std::size_t at) {
  while (at < text.size() && is_json_blank(text[at])) ++at;
  return at;
}

// The value of "delete_token" when it is a string of letters and digits.
string_view delete_token(string_view body) {
  static constexpr string_view kKey = "\"delete_token\"";
  const std::size_t key = body.find(kKey);
  if (key == kNone) return {};
  std::size_t at = skip_json_blanks(body, key + kKey.size());
  if (at >= body.size() || body[at] != ':') return {};
  at = skip_json_blanks(body, at + 1);
  if (at >= body.size() || body[at] != '"') return {};
  const std::size_t start = at + 1;
  std::size_t end = start;
  while (end < body.size() && is_letter_or_digit(body[end])) ++end;
  if (end == start || end >= body.size() || body[end] != '"') return {};
  return body.substr(start, end - start);
}

// An absolute path ("/" and no authority after it) of safe characters.
bool is_safe_absolute_path(string_view path) {
  if (path.empty() || path.front() != '/' || path.substr(0, 2) == "//") return false;
  for (const char c : path)
    if (!is_path_character(c)) return false;
  return true;
}

}  // namespace

bool reply_complete(string_view reply) {
  const std::size_t status_end = reply.find('\n');
  if (status_end == kNone) return false;
  if (!success_reply(reply)) return true;
  const Head head = scan_head(reply, status_end);
  if (!head.complete || head.content_length == kNone) return false;
  return reply.size() - head.body_start >= head.content_length;
}

ResultPage find_result_page(string_view reply) {
  const std::size_t status_end = reply.find('\n');
  if (status_end == kNone || !success_reply(reply)) return {};
  const Head head = scan_head(reply, status_end);
  if (!is_safe_absolute_path(head.location)) return {};
  ResultPage page = {head.location, {}};
  if (head.complete) page.token = delete_token(body_of(reply, head));
  return page;
}
