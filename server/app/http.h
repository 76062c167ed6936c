// The HTTP/1.1 text the server reads and writes: the request head, parsed
// once it has arrived whole, and the answer's bytes (queries and form
// bodies are read with text.h).
// Pure functions; the connection code feeds them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 4096;

struct HttpRequest {
  std::string method;
  std::string path;       // without the query, still percent-encoded
  std::string raw_query;  // what followed '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::size_t content_length = 0;
  bool chunked = false;
  std::string body;
};

// The header's value, "" when missing (the first when repeated).
std::string_view header_value(const HttpRequest& request, std::string_view lower_name);

enum class HeadStatus {
  incomplete,  // no empty line yet
  complete,
  malformed,   // 400
  too_large,   // 431: the head passed kMaxHeadBytes
};

// Looks for a whole head at the start of `bytes`; on `complete` fills
// `request` (not the body) and `head_length`. A line ended by a bare LF is
// `malformed` as soon as it is seen, before the head is whole. An
// absolute-form target ("https://host/path?q") gives the path and query
// after its authority.
HeadStatus parse_head(std::string_view bytes, HttpRequest* request, std::size_t* head_length);

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

// The whole answer in bytes, head and body, ready for one write. Every
// answer closes the connection and carries the security headers.
std::string format_answer(const HttpAnswer& answer, bool head_only);

const char* reason_phrase(int status);
