// HTTP/1.1 request heads and answers. The parser accepts what a plain
// client sends and refuses the rest plainly: lines ended by CR LF, one
// Content-Length (or none), no obsolete line folding, header names as
// tokens, a target in origin or absolute form.

#include "http.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace {

// Eighteen digits: far beyond any body this server takes, so a length up
// to it is refused as too large (413) and a longer one as malformed.
constexpr std::size_t kMaxContentLength = 999999999999999999;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

bool starts_without_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (ascii_lower(text[i]) != lower_prefix[i]) return false;
  return true;
}

// The path and query of a target. A client talking to a proxy, or one
// that thinks it is, sends the absolute form ("https://host/path"); a
// server must take it as the origin form after the authority (whose host
// this server does not use, as it uses no Host header).
bool origin_form(std::string_view target, std::string_view* out) {
  if (target.starts_with('/')) {
    *out = target;
    return true;
  }
  std::size_t scheme = 0;
  if (starts_without_case(target, "http://")) scheme = 7;
  else if (starts_without_case(target, "https://")) scheme = 8;
  else return false;
  const std::string_view rest = target.substr(scheme);
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (authority_end == std::string_view::npos) {
    *out = "/";
    return true;
  }
  // "http://host?q" names the root with a query; its path is "/".
  *out = rest.substr(authority_end);
  return true;
}

bool parse_request_line(std::string_view line, HttpRequest* request) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view raw_target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method)) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request->http_1_0 = version == "HTTP/1.0";
  for (char c : raw_target)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  std::string_view target;
  if (!origin_form(raw_target, &target)) return false;
  const std::size_t question = target.find('?');
  request->method = std::string(method);
  request->path = question == 0 ? std::string("/") : std::string(target.substr(0, question));
  request->raw_query =
      question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  return true;
}

bool parse_header_line(std::string_view line, HttpRequest* request) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  for (char c : value)
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == '\x7f') return false;
  request->headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  return true;
}

// The framing headers: a repeated or unreadable Content-Length is refused,
// since two parties reading it differently is how requests get smuggled.
bool read_framing(HttpRequest* request) {
  bool has_length = false;
  for (const auto& [name, value] : request->headers) {
    if (name == "content-length") {
      std::size_t length = 0;
      if (has_length || !parse_integer(value, 0, kMaxContentLength, &length)) return false;
      has_length = true;
      request->content_length = length;
    } else if (name == "transfer-encoding") {
      request->chunked = true;
    }
  }
  return !(has_length && request->chunked);
}

// A line ended by LF alone: such a client would wait for a CR LF CR LF
// that never comes, so it is refused as soon as it shows.
bool has_bare_line_feed(std::string_view bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
       at = bytes.find('\n', at + 1))
    if (at == 0 || bytes[at - 1] != '\r') return true;
  return false;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}


std::string_view header_value(const HttpRequest& request, std::string_view lower_name) {
  for (const auto& [name, value] : request.headers)
    if (name == lower_name) return value;
  return {};
}

HeadStatus parse_head(std::string_view bytes, HttpRequest* request, std::size_t* head_length) {
  const std::size_t end = bytes.find("\r\n\r\n");
  const std::size_t head_end = end == std::string_view::npos ? bytes.size() : end + 4;
  if (has_bare_line_feed(bytes.substr(0, std::min(head_end, kMaxHeadBytes + 1))))
    return HeadStatus::malformed;
  if (end == std::string_view::npos)
    return bytes.size() > kMaxHeadBytes ? HeadStatus::too_large : HeadStatus::incomplete;
  if (end + 4 > kMaxHeadBytes) return HeadStatus::too_large;
  *request = HttpRequest{};
  std::string_view head = bytes.substr(0, end);
  std::size_t line_end = head.find("\r\n");
  if (!parse_request_line(head.substr(0, line_end), request)) return HeadStatus::malformed;
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    if (!parse_header_line(line, request)) return HeadStatus::malformed;
  }
  if (!read_framing(request)) return HeadStatus::malformed;
  *head_length = end + 4;
  return HeadStatus::complete;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

namespace {

// The status line and headers, up to the framing of the body: `framing`
// is the line that says where the body ends.
std::string head_lines(const HttpAnswer& answer, std::size_t body_room, const std::string& framing) {
  std::string out;
  out.reserve(256 + body_room);
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += reason_phrase(answer.status);
  out += "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += framing;
  out +=
      "Connection: close\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "\r\n";
  return out;
}

}  // namespace

std::string format_answer(const HttpAnswer& answer, bool head_only) {
  std::string out = head_lines(answer, answer.body.size(),
                               "Content-Length: " + std::to_string(answer.body.size()) + "\r\n");
  if (!head_only) out += answer.body;
  return out;
}

std::string format_head_of_pieces(const HttpAnswer& answer, bool chunked) {
  return head_lines(answer, kPieceBytes, chunked ? "Transfer-Encoding: chunked\r\n" : "");
}

void append_piece(std::string* out, std::string_view piece, bool chunked, bool last) {
  if (!chunked) {
    *out += piece;
    return;
  }
  if (!piece.empty()) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    *out += size;
    *out += piece;
    *out += "\r\n";
  }
  if (last) *out += "0\r\n\r\n";
}
