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

#include "body_pieces.h"

inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 4096;

struct HttpRequest {
  std::string method;
  std::string path;       // without the query, still percent-encoded
  std::string raw_query;  // what followed '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::size_t content_length = 0;
  bool chunked = false;
  bool http_1_0 = false;  // an HTTP/1.0 client, which knows no chunked answers
  std::string body;
};

// `text` without the blanks (spaces, tabs) HTTP allows around a value.
std::string_view trim_blanks(std::string_view text);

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
  // When set, the body comes in these pieces instead of `body`.
  BodyPieces pieces;
};

// The whole answer in bytes, head and body, ready for one write. Every
// answer closes the connection and carries the security headers.
std::string format_answer(const HttpAnswer& answer, bool head_only);

// The head of an answer whose body follows in pieces, of a length not
// known yet: framed as chunks (`chunked`, for an HTTP/1.1 client) or ended
// by the connection's close (HTTP/1.0).
std::string format_head_of_pieces(const HttpAnswer& answer, bool chunked);
// One piece of such a body as it goes out; `last` ends the body (the
// last chunk). An empty piece that is not the last adds nothing, since an
// empty chunk would end the body.
void append_piece(std::string* out, std::string_view piece, bool chunked, bool last);

const char* reason_phrase(int status);
