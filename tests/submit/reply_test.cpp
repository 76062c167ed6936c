// reply_complete and find_result_page on reply bytes: catches a client that stops reading before the part it looks at has come, or waits on after it has, and a page or token shown that the server did not plainly give or that holds unsafe bytes.

#include <gtest/gtest.h>

#include <string>

#include "submit/reply.h"

namespace {

// `reply` is what has been read so far, and `complete` says whether the client may stop reading
// there.
struct CompleteCase {
  const char* name;
  std::string reply;
  bool complete;
};

// A failure is complete at the end of its first line, because only the code is reported. A success
// needs the head and as many body bytes as Content-Length says: "abcd" with a length of 5 is one
// short, "abcde" is enough. A length that is missing, malformed or too large to hold never makes a
// reply complete. When the field is repeated, the first one counts: 9 is not reached by one byte,
// although the second says 1.
const CompleteCase kCompleteCases[] = {
    {"Nothing", "", false},
    {"StatusLineUnfinished", "HTTP/1.1 201 Created", false},
    {"FailureStatusLineIsEnough", "HTTP/1.1 404 Not Found\r\n", true},
    {"NoStatusIsAFailureToo", "garbage\n", true},
    {"SuccessWaitsForTheHead", "HTTP/1.1 201 Created\r\nLocation: /r/1\r\n", false},
    {"SuccessWaitsForTheBody", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nabcd", false},
    {"SuccessWithItsBody", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nabcde", true},
    {"SuccessWithEmptyBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
    {"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nab", true},
    {"ContentLengthInAnyCase", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  1 \r\n\r\nx", true},
    // Without a length the body ends only when the server closes.
    {"NoContentLength", "HTTP/1.1 200 OK\r\n\r\n{}", false},
    {"ContentLengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx", false},
    {"ContentLengthOverflowing",
     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx", false},
    {"FirstContentLengthCounts",
     "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nx", false},
};

TEST(ReplyComplete, Table) {
  for (const CompleteCase& c : kCompleteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_complete(c.reply), c.complete);
  }
}

// An empty `path` or `token` means that nothing may be shown for it.
struct PageCase {
  const char* name;
  std::string reply;
  std::string path;
  std::string token;
};

// `fields` must bring its own line ends. The length is counted from the body, so rows that need a
// wrong or missing length write out their reply in full.
std::string created(const std::string& fields, const std::string& body) {
  return "HTTP/1.1 201 Created\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kTokenBody = R"({"id":"a1","delete_token":"Tok9"})";

// The first Location decides even when it is unsafe: there is no falling back to the second. A
// token is given only along with a path, and only from the body as far as Content-Length reaches,
// so with a length of 2 just "{}" is searched. NullByteInLocation passes the length 24 explicitly,
// because a std::string made from the bare literal would end at the null byte and lose the rest of
// the line.
const PageCase kPageCases[] = {
    {"PathAndToken", created("Location: /results/a1\r\n", kTokenBody), "/results/a1", "Tok9"},
    {"BlanksAroundTheValue", created("Location: \t/results/a1 \t\r\n", kTokenBody),
     "/results/a1", "Tok9"},
    {"NoBlankAfterTheColon", created("location:/results/a1\r\n", kTokenBody), "/results/a1",
     "Tok9"},
    {"AllSafePathCharacters", created("Location: /a-b.c_d~e/F9\r\n", ""), "/a-b.c_d~e/F9", ""},
    {"RootPath", created("Location: /\r\n", ""), "/", ""},
    {"FirstLocationCounts",
     created("Location: /results/a1\r\nLocation: /results/b2\r\n", kTokenBody), "/results/a1",
     "Tok9"},
    {"FirstLocationUnsafeMeansNone",
     created("Location: /results/a 1\r\nLocation: /results/b2\r\n", kTokenBody), "", ""},
    {"JsonBlanksAroundTheColon", created("Location: /r\r\n", R"({"delete_token" : "Tok9"})"),
     "/r", "Tok9"},
    {"TokenWithoutPath", created("", kTokenBody), "", ""},
    {"EmptyLocation", created("Location:\r\n", kTokenBody), "", ""},
    {"QueryInLocation", created("Location: /results/a1?x=1\r\n", ""), "", ""},
    {"PercentInLocation", created("Location: /results/%1b\r\n", ""), "", ""},
    {"NonAsciiInLocation", created("Location: /results/\xc3\xa9\r\n", ""), "", ""},
    {"CarriageReturnInsideLocation", created("Location: /results/a\rb\r\n", ""), "", ""},
    {"NullByteInLocation", created(std::string("Location: /results/a\0b\r\n", 24), ""), "", ""},
    {"LocationNameMustBeWhole", created("X-Location: /results/a1\r\n", ""), "", ""},
    {"LocationInTheBodyIsNotAHeader", created("", "Location: /results/a1\r\n"), "", ""},
    {"EmptyToken", created("Location: /r\r\n", R"({"delete_token":""})"), "/r", ""},
    {"TokenNotAString", created("Location: /r\r\n", R"({"delete_token":12})"), "/r", ""},
    {"TokenWithEscape", created("Location: /r\r\n", R"({"delete_token":"a\"b"})"), "/r", ""},
    {"TokenUnfinished", "HTTP/1.1 201 Created\r\nLocation: /r\r\n\r\n{\"delete_token\":\"abc",
     "/r", ""},
    {"TokenBeyondContentLength",
     "HTTP/1.1 201 Created\r\nLocation: /r\r\nContent-Length: 2\r\n\r\n{}" + kTokenBody, "/r",
     ""},
    {"TokenInTheHeadIsNotTheBody",
     "HTTP/1.1 201 Created\r\nLocation: /r\r\nX-Token: \"delete_token\":\"Tok9\"\r\n", "/r", ""},
    {"FailureStatus", "HTTP/1.1 409 Conflict\r\nLocation: /results/a1\r\n\r\n" + kTokenBody, "",
     ""},
    {"LocationLineUnfinished", "HTTP/1.1 201 Created\r\nLocation: /results/a1", "", ""},
};

// Both parts are compared in every row, so a row that expects no path also checks that the token
// was held back with it.
TEST(FindResultPage, Table) {
  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.name);
    const ResultPage page = find_result_page(c.reply);
    EXPECT_EQ(std::string(page.path), c.path);
    EXPECT_EQ(std::string(page.token), c.token);
  }
}

}  // namespace
