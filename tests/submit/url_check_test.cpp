// The build's check of the submission URL: catches a URL with a port, user information, path, query, other scheme or malformed host being accepted, or a plain host being refused.

#include <gtest/gtest.h>

#include <string>

#include "support/run_binary.h"

namespace {

struct UrlCase {
  const char* url;
  bool accepted;
};

const UrlCase kUrls[] = {
    {"https://submit.sarvolin.invalid", true},
    {"https://a.b", true},
    {"https://x", true},
    {"https://results-1.example.org", true},
    {"https://host-2.example.net", true},
    {"https://1x.example", true},
    {"https://127.0.0.1", false},
    {"", false},
    {"https://", false},
    {"http://x", false},
    {"HTTPS://x", false},
    {"https://x:443", false},
    {"https://u@x", false},
    {"https://x/", false},
    {"https://x/p", false},
    {"https://x?q", false},
    {"https://x#f", false},
    {"https://x.", false},
    {"https://.x", false},
    {"https://a..b", false},
    {"https://-a.b", false},
    {"https://a-.b", false},
    {"https://a b", false},
    {"https://a\"b", false},
    {"https://a\\b", false},
    {" https://x", false},
    {"https://[::1]", false},
};

const std::string kLongestLabel(63, 'l');

RunOutput check(const std::string& url) {
  return run_program(SV_CMAKE, {"-DSARVOLIN_SUBMISSION_URL=" + url, "-P", SV_URL_CHECK});
}

TEST(SubmissionUrlCheck, Table) {
  for (const UrlCase& c : kUrls) {
    SCOPED_TRACE(c.url);
    const RunOutput result = check(c.url);
    EXPECT_EQ(result.exit_status == 0, c.accepted) << result.err;
  }
}

TEST(SubmissionUrlCheck, LengthLimitsOfDnsNames) {
  EXPECT_EQ(check("https://" + kLongestLabel + ".x").exit_status, 0);
  EXPECT_NE(check("https://" + kLongestLabel + "l.x").exit_status, 0);
  // 4 labels of 63 and a final "x": 4 * 64 + 1 = 257 characters, over 253.
  std::string host;
  for (int i = 0; i < 4; ++i) host += kLongestLabel + ".";
  EXPECT_NE(check("https://" + host + "x").exit_status, 0);
  EXPECT_EQ(check("https://" + host.substr(0, 192) + "x").exit_status, 0);
}

}  // namespace
