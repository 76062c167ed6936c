// The whole upload after a yes: catches a request that is not the formatted one, a wrong host or port ("443") handed to the exchange, and a success that is not reported.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child_run.h"
#include "fake_resolver.h"
#include "submit/submit.h"
#include "tls_server.h"
#include "support/sample_host.h"

namespace {

HostInfo sample_host() {
  return sample_host_info("AMD EPYC \"Genoa\"\t9654", "Ubuntu 24.04 LTS", "GCC 13.2.0", 96, 192, 786432);
}

constexpr RunSummary kSummary = {81234.567, 1999.5, 123456};

TEST(Upload, YesSendsTheRequestToTheBuiltInServer) {
  trust_test_authority();
  const std::string host = SUBMISSION_BASE_URL + std::strlen("https://");
  TestServer server(
      {{host, Issuer::kTrusted}, ServerPart::kReply, {"HTTP/1.1 201 Created\r\n\r\n"}});
  // The exchange must ask for port 443; the resolver hands back the test
  // server's port in its place.
  fake_resolver_clear();
  fake_resolver_add({host, {{"127.0.0.1", server.port_text()}}, "443"});

  const RunOutput run = run_in_child([] {
    std::FILE* in = std::tmpfile();
    std::fputs("y\n", in);
    std::rewind(in);
    submit_result_from(in, sample_host(), kSummary);
    std::fclose(in);
  });

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, std::string("  Upload this result to ") + SUBMISSION_BASE_URL +
                         "? [y/N]   Results uploaded successfully (HTTP 201).\n");
  EXPECT_EQ(run.err, "");
  char request[4096];
  const int length = format_request(request, sizeof request, host.c_str(), sample_host(), kSummary);
  ASSERT_GT(length, 0);
  EXPECT_EQ(server.received(), std::string(request, static_cast<std::size_t>(length)));
}

}  // namespace
