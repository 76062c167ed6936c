// format_request: catches a head or body that differs from the expected bytes, a wrong Content-Length, badly formatted numbers, cut or wrongly escaped texts, and an oversized request that is not refused.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "submit/submit.h"
#include "support/patterns.h"
#include "support/sample_host.h"

namespace {

constexpr std::size_t kRequestBytes = 4096;

HostInfo sample_host() {
  return sample_host_info("Intel(R) Xeon(R) \"Gold\" 6248R @ 3.00GHz", "Debian GNU/Linux 12 (bookworm)", "GCC 12.2.0", 24, 48, 192000);
}

// The score 12345.678 comes out as 12345.68 in the request, and the middle figure, 987.6, appears
// nowhere in it.
constexpr RunSummary kSampleSummary = {12345.678, 987.6, 61234};

// A refusal (a negative length) fails the test but does not stop it; the empty string returned
// then keeps -1 from being turned into a huge size_t for the copy.
std::string request_for(const HostInfo& host, const RunSummary& summary,
                        const char* server = "submit.example") {
  char request[kRequestBytes];
  const int length = format_request(request, sizeof request, server, host, summary);
  EXPECT_GE(length, 0);
  return length < 0 ? std::string() : std::string(request, static_cast<std::size_t>(length));
}

std::string body_of(const std::string& request) {
  const std::size_t head_end = request.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : request.substr(head_end + 4);
}

TEST(FormatRequest, SampleIsByteForByteTheExpectedRequest) {
  // Of the 377 bytes, the head with its blank line takes 135 and the body 242, so a sample value
  // of another width changes Content-Length too.
  const std::string expected =
      "POST /api/v1/submissions HTTP/1.1\r\n"
      "Host: submit.example:443\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 242\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{\"cpu\":\"Intel(R) Xeon(R) \\\"Gold\\\" 6248R @ 3.00GHz\",\"cpu_cores\":24,"
      "\"cpu_threads\":48,\"memory_mb\":192000,"
      "\"operating_system\":\"Debian GNU/Linux 12 (bookworm)\",\"compiler\":\"GCC 12.2.0\","
      "\"sarvolin_version\":\"0.1.2\",\"score\":12345.68,\"duration_ms\":61234}";
  EXPECT_EQ(request_for(sample_host(), kSampleSummary), expected);
}

TEST(FormatRequest, ContentLengthCountsTheBodyBytes) {
  HostInfo host = sample_host();
  // The literal is split after \xa9 because a hex escape takes in any hex digits that follow, and
  // the b of "bian" is one. The text has 8 characters but 11 bytes, so a length counted in
  // characters would be 3 short.
  std::strcpy(host.operating_system, "D\xc3\xa9" "bian \xe2\x9c\x93");  // multi-byte UTF-8
  const std::string request = request_for(host, kSampleSummary);
  const std::string body = body_of(request);
  // The line end is part of the search, so that a length of 24 cannot match the start of 242.
  const std::string field = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  EXPECT_NE(request.find(field), std::string::npos) << request;
  EXPECT_EQ(body.back(), '}');
}

struct NumberCase {
  const char* name;
  int64_t cores;
  int64_t threads;
  int64_t memory_mb;
  RunSummary summary;
  const char* expected_numbers;  // the body from "cpu_cores" up to "operating_system"
  const char* expected_tail;     // the body from "score" to its end
};

// 3000000000 does not fit in a signed 32-bit integer, and the long duration is the largest
// uint64_t. 0.004 rounds down to 0.00. 2.675001 lies clearly above the halfway point, whereas
// plain 2.675 is stored as a double slightly below it and would print as 2.67.
const NumberCase kNumberCases[] = {
    {"Typical", 8, 16, 32000, {1000.0, 1.0, 5}, "\"cpu_cores\":8,\"cpu_threads\":16,\"memory_mb\":32000,",
     "\"score\":1000.00,\"duration_ms\":5}"},
    {"SixtyFourBitCounts", 3000000000, 6000000000, 1099511627776, {0.004, 0.0, 18446744073709551615u},
     "\"cpu_cores\":3000000000,\"cpu_threads\":6000000000,\"memory_mb\":1099511627776,",
     "\"score\":0.00,\"duration_ms\":18446744073709551615}"},
    {"SignedAndRounded", -1, 1, 0, {2.675001, 0.0, 0}, "\"cpu_cores\":-1,\"cpu_threads\":1,\"memory_mb\":0,",
     "\"score\":2.68,\"duration_ms\":0}"},
};

TEST(FormatRequest, NumbersAreBareAndInTheirFormats) {
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.name);
    HostInfo host = sample_host();
    host.cpu_cores = c.cores;
    host.cpu_threads = c.threads;
    host.memory_mb = c.memory_mb;
    const std::string body = body_of(request_for(host, c.summary));
    // The match runs from the member before the numbers to the one after them, so a quoted number,
    // another order or an extra member in between fails.
    EXPECT_NE(body.find(std::string("\"cpu\":\"Intel(R) Xeon(R) \\\"Gold\\\" 6248R @ 3.00GHz\",") +
                        c.expected_numbers + "\"operating_system\":"),
              std::string::npos)
        << body;
    const std::string tail = c.expected_tail;
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  }
}

// The string member `key` of a compact body: the text between its quotes.
std::string member(const std::string& body, const std::string& key) {
  const std::string opening = "\"" + key + "\":\"";
  const std::size_t start = body.find(opening);
  if (start == std::string::npos) return "<missing>";
  // A backslash is passed together with the byte after it, so an escaped quote does not end the
  // text.
  std::size_t end = start + opening.size();
  while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
  return body.substr(start + opening.size(), end - start - opening.size());
}

TEST(FormatRequest, TextFieldsAreEscapedAndNeverCut) {
  HostInfo host = sample_host();
  std::memset(host.cpu, '"', 255);
  host.cpu[255] = '\0';
  // 127 characters that all need escaping, in a repeating mix.
  const char kEscaped[] = "\\\"\n\r\t";
  for (int i = 0; i < 127; ++i) host.compiler[i] = kEscaped[i % 5];
  host.compiler[127] = '\0';
  // The expected text drops the form feed, vertical tab and escape characters, while the two bytes
  // of the accented letter and the lone 0xff, which is not valid UTF-8, pass unchanged.
  std::strcpy(host.operating_system, "Arch\fLinux\v\x1b \xc3\xa9\xff");

  const std::string body = body_of(request_for(host, kSampleSummary));

  EXPECT_EQ(member(body, "cpu"), repeated("\\\"", 255));
  std::string compiler;
  // The five characters stand in the order of kEscaped, each being what follows the backslash: the
  // newline at i = 2 becomes a backslash and an n.
  for (int i = 0; i < 127; ++i) compiler += std::string("\\") + "\\\"nrt"[i % 5];
  EXPECT_EQ(member(body, "compiler"), compiler);
  EXPECT_EQ(member(body, "operating_system"), "ArchLinux \xc3\xa9\xff");
}

TEST(FormatRequest, EmptyTextIsAnEmptyString) {
  HostInfo host = sample_host();
  host.cpu[0] = '\0';
  const std::string body = body_of(request_for(host, kSampleSummary));
  EXPECT_EQ(body.rfind("{\"cpu\":\"\",\"cpu_cores\":24,", 0), 0u) << body;
}

TEST(FormatRequest, RequestOverTheLimitIsRefused) {
  // With this name in place of the sample's 14 characters the request would take 377 - 14 + 4000 =
  // 4363 bytes, over the 4096 limit but within the 8192 bytes of the large buffer below.
  const std::string long_host(4000, 'h');
  char request[kRequestBytes];
  EXPECT_EQ(format_request(request, sizeof request, long_host.c_str(), sample_host(),
                           kSampleSummary),
            -1);
  // The sample needs 377 bytes: a smaller buffer is refused, not overrun.
  char small[100];
  EXPECT_EQ(format_request(small, sizeof small, "submit.example", sample_host(), kSampleSummary),
            -1);
  // Even a larger buffer does not lift the limit on what is sent.
  std::string large(2 * kRequestBytes, '\0');
  EXPECT_EQ(format_request(large.data(), large.size(), long_host.c_str(), sample_host(),
                           kSampleSummary),
            -1);
}

}  // namespace
