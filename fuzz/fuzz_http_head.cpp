// parse_head on arbitrary bytes, as a connection feeds it a growing buffer:
// never reads outside the bytes, never keeps waiting past the head limit,
// decides each head once (more bytes after a decided prefix change
// nothing, and the bytes after a whole head are never looked at), fills
// the request from this head alone, and hands back only fields the
// handlers can trust: a target without blanks or control bytes, header
// names as lower-case tokens, values without line breaks or edge blanks,
// never both a length and chunked framing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Parsed {
  HeadStatus status = HeadStatus::incomplete;
  HttpRequest request;
  std::size_t head_length = 0;
};

// Parsed from an exact-size copy, so that a read past the end is caught.
Parsed parse(const uint8_t* data, std::size_t size, const HttpRequest& before = {}) {
  std::unique_ptr<char[]> exact(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  Parsed p;
  p.request = before;
  p.status = parse_head(std::string_view(exact.get(), size), &p.request, &p.head_length);
  return p;
}

bool same_request(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.raw_query == b.raw_query &&
         a.headers == b.headers && a.content_length == b.content_length && a.chunked == b.chunked;
}

bool same(const Parsed& a, const Parsed& b) {
  if (a.status != b.status) return false;
  if (a.status != HeadStatus::complete) return true;
  return a.head_length == b.head_length && same_request(a.request, b.request);
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool blank_or_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' || byte == 0x7f;
}

void check_target(const HttpRequest& r) {
  check(!r.method.empty());
  for (char c : r.method) check(is_token_char(c) || (c >= 'A' && c <= 'Z'));
  check(!r.path.empty() && r.path.find('?') == std::string::npos);
  for (char c : r.path) check(!blank_or_control(c));
  for (char c : r.raw_query) check(!blank_or_control(c));
}

void check_headers(const HttpRequest& r) {
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    check(!name.empty());
    for (char c : name) check(is_token_char(c));
    for (char c : value) check(c != '\r' && c != '\n' && c != '\0');
    if (!value.empty()) {
      check(value.front() != ' ' && value.front() != '\t');
      check(value.back() != ' ' && value.back() != '\t');
    }
    if (name == "content-length") has_length = true;
  }
  check(!(has_length && r.chunked));
  if (!has_length) check(r.content_length == 0);
}

void check_whole(const Parsed& p, const uint8_t* data, std::size_t size) {
  check(p.head_length >= 4 && p.head_length <= size && p.head_length <= kMaxHeadBytes);
  check(std::memcmp(data + p.head_length - 4, "\r\n\r\n", 4) == 0);
  check_target(p.request);
  check_headers(p.request);
  // The head alone parses to the same: nothing after it was read.
  check(same(parse(data, p.head_length), p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Parsed whole = parse(data, size);
  if (whole.status == HeadStatus::incomplete) check(size <= kMaxHeadBytes);
  if (whole.status == HeadStatus::complete) check_whole(whole, data, size);

  // A request left over from an earlier head changes nothing.
  HttpRequest earlier;
  earlier.method = "DELETE";
  earlier.path = "/earlier";
  earlier.raw_query = "token=earlier";
  earlier.headers = {{"content-length", "7"}, {"x-earlier", "1"}};
  earlier.content_length = 7;
  earlier.chunked = true;
  check(same(parse(data, size, earlier), whole));

  // A prefix that was already decided stays decided the same way.
  for (std::size_t cut : {size / 2, size / 3, size > 0 ? size - 1 : 0}) {
    const Parsed prefix = parse(data, cut);
    if (prefix.status != HeadStatus::incomplete) check(same(prefix, whole));
  }
  return 0;
}
