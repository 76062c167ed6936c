// Request heads, form values, answers and the API's JSON texts.

#include "http.h"
#include "json_out.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Head, WhatTheBenchmarkSendsParses) {
  const std::string bytes =
      "POST /api/v1/submissions HTTP/1.1\r\nHost: localhost:443\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  HttpRequest request;
  std::size_t head_length = 0;
  ASSERT_EQ(parse_head(bytes, &request, &head_length), HeadStatus::complete);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v1/submissions");
  EXPECT_EQ(request.content_length, 2u);
  // The head length includes the empty line but not the body, here the two bytes "{}", so it is
  // also the offset where the body starts.
  EXPECT_EQ(head_length, bytes.size() - 2);
  // Found although the request spells it Content-Type: header names are looked up without regard
  // to case.
  EXPECT_EQ(header_value(request, "content-type"), "application/json");
}

TEST(Head, EachFormGetsItsStatus) {
  struct Case {
    std::string bytes;
    HeadStatus status;
    const char* what;
  };
  // Incomplete means that more bytes could still make the head valid. A bare LF cannot be mended
  // by later bytes, so it is malformed even before the empty line arrives. A head over the cap is
  // too_large with or without its end, so an endless header is not waited for. A repeated
  // Content-Length is refused even when both values agree, as is a length together with chunked,
  // because the body's end would be ambiguous.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadStatus::incomplete, "no empty line yet"},
      {"GET /a?b=c HTTP/1.0\r\n\r\n", HeadStatus::complete, "HTTP/1.0 with a query"},
      {"GET / HTTP/1.1\r\nX:  padded \t\r\n\r\n", HeadStatus::complete, "blanks around a value"},
      {"GET / HTTP/2\r\n\r\n", HeadStatus::malformed, "unknown version"},
      {"GET  / HTTP/1.1\r\n\r\n", HeadStatus::malformed, "two blanks"},
      {"GET x HTTP/1.1\r\n\r\n", HeadStatus::malformed, "target not a path"},
      {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::malformed, "method not a token"},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HeadStatus::malformed, "header without colon"},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", HeadStatus::malformed, "obsolete line folding"},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", HeadStatus::malformed, "control byte in a value"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
       HeadStatus::malformed, "repeated length"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::malformed, "negative length"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadStatus::malformed, "length and chunked"},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a'), HeadStatus::too_large,
       "head longer than the cap, unfinished"},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       HeadStatus::too_large, "head longer than the cap, finished"},
      {"GET / HTTP/1.1\n", HeadStatus::malformed, "bare LF, head unfinished"},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", HeadStatus::malformed, "bare LF among CR LFs"},
      {"\nGET / HTTP/1.1\r\n\r\n", HeadStatus::malformed, "bare LF first"},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", HeadStatus::malformed, "bare CR in a value"},
      {"GET ftp://h/ HTTP/1.1\r\n\r\n", HeadStatus::malformed, "absolute form, other scheme"},
      {"GET http:///x HTTP/1.1\r\n\r\n", HeadStatus::malformed, "absolute form, no host"},
      {"GET http://u@h/x HTTP/1.1\r\n\r\n", HeadStatus::malformed, "absolute form, user info"},
      {"GET ?x HTTP/1.1\r\n\r\n", HeadStatus::malformed, "a query alone"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so nothing parsed from an earlier head can carry over.
    HttpRequest request;
    std::size_t head_length = 0;
    EXPECT_EQ(parse_head(c.bytes, &request, &head_length), c.status) << c.what;
  }
}

// The absolute form names the same path and query as the origin form.
TEST(Head, AbsoluteFormTargetsGiveTheirPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"https://localhost/api/v1/submissions", "/api/v1/submissions", ""},
      {"HTTP://Example.org:8443/cpus/X?sort=score", "/cpus/X", "sort=score"},
      {"http://[::1]:443/healthz", "/healthz", ""},
      {"https://h", "/", ""},
      {"https://h?limit=2", "/", "limit=2"},
      {"/plain?a=b", "/plain", "a=b"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    std::size_t head_length = 0;
    const std::string bytes = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    // Stops the test on failure, since path and query mean nothing unless the head parsed.
    ASSERT_EQ(parse_head(bytes, &request, &head_length), HeadStatus::complete) << c.target;
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.raw_query, c.query) << c.target;
  }
}

TEST(Answer, CarriesLengthCloseAndSecurityHeaders) {
  HttpAnswer answer;
  answer.status = 404;
  answer.content_type = "application/json";
  answer.body = "{}";
  // The second argument says whether to leave the body out: false here, so the text must end with
  // the empty line and then "{}".
  const std::string text = format_answer(answer, false);
  // The reason phrase is derived from the status number; the test sets only 404.
  EXPECT_TRUE(text.starts_with("HTTP/1.1 404 Not Found\r\n"));
  for (const char* line : {"Content-Length: 2\r\n", "Connection: close\r\n",
                           "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_TRUE(text.ends_with("\r\n\r\n{}"));
  // With true the text stops at the empty line although the answer still has a body, the form a
  // HEAD request needs.
  EXPECT_TRUE(format_answer(answer, true).ends_with("\r\n\r\n"));
}

}  // namespace
