// https_post against real TLS servers on loopback: catches wrong outcome lines or streams, unverified certificates, unbounded waits, sockets left open, SIGPIPE deaths, and address walks that stop or go on at the wrong point.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_run.h"
#include "fake_resolver.h"
#include "submit/https.h"
#include "tls_server.h"

namespace {

// Names under the reserved ".test" domain: no real server answers to them,
// and the suite's resolver maps them to loopback.
constexpr const char* kUploadHost = "upload.test";
// The name in a certificate whose issuer is trusted, so that a refusal in
// CertificateForAnotherHost can only come from comparing the name with kUploadHost.
constexpr const char* kOtherHost = "other.test";

// Short limits for the servers that stall; long enough for a handshake on a
// busy machine under the sanitizers, short enough to keep the suite fast.
// Connecting may take longer than one address's limit, so that a stalled
// address can be left for the next one.
constexpr UploadLimits kStallLimits = {
    .per_address_ms = 600, .connecting_ms = 1800, .exchange_ms = 600};

// Sent as it stands and compared byte for byte with what the server received. The Host line says
// 443 although the tests connect to whatever port the server got: nothing rewrites the text.
// Content-Length is 2 for the two bytes of "{}", so keep the two in step when changing the body.
const std::string kRequest =
    "POST /api/v1/submissions HTTP/1.1\r\nHost: upload.test:443\r\n"
    "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// Right name and trusted issuer together. The two certificate cases that must fail change one of
// these each, so that each check is tested on its own.
const ServerCertificate kGoodCertificate = {kUploadHost, Issuer::kTrusted};

// The expected texts are compared with a whole captured stream, so the two leading blanks and the
// line end count, and so would any extra line.
const char* const kSuccess201 = "  Results uploaded successfully (HTTP 201).\n";
const char* const kTlsFailed =
    "  upload error: TLS connection or certificate verification failed\n";
// Expected both when the server closes after the request and when it stays silent until the
// exchange limit runs out: the user sees the same line for either.
const char* const kNoResponse = "  upload error: no server response\n";

// Base of every test here, the two parameterized suites included, so each table row also starts
// with an empty resolver map.
class HttpsPost : public ::testing::Test {
 protected:
  // Runs in the parent before the fork. The child gets a copy of the parent's memory, so hosts
  // registered before post() are known there; one registered afterwards would not be.
  void SetUp() override {
    trust_test_authority();
    fake_resolver_clear();
  }
};

// The upload host resolving to `addresses`, asked for with `service`.
void resolve_upload_host(const std::vector<FakeAddress>& addresses, const std::string& service) {
  // The values go by position: name, addresses, expected service. The service is the port text the
  // client must ask for, while each address carries its own port. That is how one lookup can lead
  // to several servers on different ports.
  fake_resolver_add({kUploadHost, addresses, service});
}

// Runs one upload to kUploadHost in a child and returns its output to the parent. `port` is the
// service text given to the resolver and the port named in error lines; where the client really
// connects is decided by the registered addresses.
RunOutput post(const std::string& port, const UploadLimits& limits,
              const std::string& request = kRequest) {
  // Capturing by reference is enough: the child runs the body on its own copy of this stack frame
  // and exits inside run_in_child, so only the parent ever returns from here.
  return run_in_child([&] {
    https_post_bounded(kUploadHost, port.c_str(), request.data(),
                       static_cast<int>(request.size()), limits);
  });
}

// Every outcome returns normally, with every descriptor closed.
void expect_clean_end(const RunOutput& run) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  // Status 0 needs two things: the body returned, and run_child counted as many open descriptors
  // after it as before. Descriptors the child inherited from the test, such as a listening socket,
  // are in both counts and do not matter.
  EXPECT_EQ(run.exit_status, 0) << "99 means a descriptor was left open";
}

// One server behaviour and the two complete streams it must lead to. An empty `out` or `err` is a
// check too: that stream must stay silent.
struct ExchangeCase {
  const char* name;
  ServerScript script;
  UploadLimits limits;
  const char* out;
  const char* err;
  // False only skips the comparison of the received request; it does not demand that nothing
  // arrived. It is false where the handshake fails and where the server stays silent after the
  // request.
  bool server_reports_request;
};

// Failure messages name the case, not its bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// Takes the status line without its line end. The zero length and the blank line make the answer
// whole, so a case built with it tests the status line and nothing about a missing body.
std::string reply_with(const char* status_line) {
  return std::string(status_line) + "\r\nContent-Length: 0\r\n\r\n";
}

// Each string in a script's list is one record. The long replies are sized around the 511-byte
// read: "HTTP/1.1 201 " is 13 bytes, so with 300 and 400 more the read fills up without a line
// end, but the code is among its first bytes. With 600 blanks after the 8 bytes of "HTTP/1.1", the
// code starts at offset 608 and is never seen, which gives HTTP 0. A line cut at "20" is reported
// as HTTP 20, a failure because it is below 200.
const ExchangeCase kExchangeCases[] = {
    {"Created", {kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 201 Created")}},
     kUploadLimits, kSuccess201, "", true},
    {"FirstSuccessCode", {kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 200 OK")}},
     kUploadLimits, "  Results uploaded successfully (HTTP 200).\n", "", true},
    {"LastSuccessCode", {kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.0 299 X")}},
     kUploadLimits, "  Results uploaded successfully (HTTP 299).\n", "", true},
    {"NotFound", {kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 404 Not Found")}},
     kUploadLimits, "", "  upload failed: server returned HTTP 404\n", true},
    {"Continue", {kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 100 Continue")}},
     kUploadLimits, "", "  upload failed: server returned HTTP 100\n", true},
    {"FirstRedirectCode",
     {kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 300 Multiple")}},
     kUploadLimits, "", "  upload failed: server returned HTTP 300\n", true},
    {"LowerCaseProtocol", {kGoodCertificate, ServerPart::kReply, {reply_with("http/1.1 201 Created")}},
     kUploadLimits, "", "  upload failed: server returned HTTP 0\n", true},
    {"LeadingBlank", {kGoodCertificate, ServerPart::kReply, {reply_with(" HTTP/1.1 201 Created")}},
     kUploadLimits, "", "  upload failed: server returned HTTP 0\n", true},
    // A status line split across records is read on to its line end.
    {"StatusSplitInsideCode",
     {kGoodCertificate, ServerPart::kReply, {"HTTP/1.1 2", "01 Created\r\n\r\n"}},
     kUploadLimits, kSuccess201, "", true},
    {"StatusSplitBeforeCode",
     {kGoodCertificate, ServerPart::kReply, {"HTTP/1.1", " 201 Created\r\n\r\n"}},
     kUploadLimits, kSuccess201, "", true},
    {"StatusSplitAfterProtocolName",
     {kGoodCertificate, ServerPart::kReply, {"HTTP/", "1.1 201 Created\r\n\r\n"}},
     kUploadLimits, kSuccess201, "", true},
    {"StatusSplitAfterFirstByte",
     {kGoodCertificate, ServerPart::kReply, {"H", "TTP/1.1 201 Created\r\n\r\n"}},
     kUploadLimits, kSuccess201, "", true},
    {"StatusSplitInManyRecords",
     {kGoodCertificate, ServerPart::kReply, {"HTTP/1.1 4", "0", "4 Not Found", "\r\n\r\n"}},
     kUploadLimits, "", "  upload failed: server returned HTTP 404\n", true},
    // No line end within the read's 511 bytes: those bytes are parsed.
    {"NoLineEndWithinTheRead",
     {kGoodCertificate, ServerPart::kReply,
      {"HTTP/1.1 201 ", std::string(300, 'x'), std::string(400, 'x')}},
     kUploadLimits, kSuccess201, "", true},
    {"NoLineEndAndTheCodeBeyondTheRead",
     {kGoodCertificate, ServerPart::kReply, {"HTTP/1.1" + std::string(600, ' ') + "201\r\n"}},
     kUploadLimits, "", "  upload failed: server returned HTTP 0\n", true},
    {"ClosesInsideTheStatusLine", {kGoodCertificate, ServerPart::kReply, {"HTTP/1.1 20"}},
     kUploadLimits, "", "  upload failed: server returned HTTP 20\n", true},
    {"StallsInsideTheStatusLine",
     {kGoodCertificate, ServerPart::kReplyThenSilent, {"HTTP/1.1 4", "04"}}, kStallLimits, "",
     "  upload failed: server returned HTTP 404\n", true},
    // A success stays a success when the server stalls after its status.
    {"StallsAfterTheStatusLine",
     {kGoodCertificate, ServerPart::kReplyThenSilent, {"HTTP/1.1 201 Created\r\n"}},
     kStallLimits, kSuccess201, "", true},
    {"ReplyLongerThanOneRead",
     {kGoodCertificate, ServerPart::kReply,
      {"HTTP/1.1 201 Created\r\nX-Padding: " + std::string(3000, 'p') + "\r\n\r\n"}},
     kUploadLimits, kSuccess201, "", true},
    {"UnknownIssuer",
     {{kUploadHost, Issuer::kUnknown}, ServerPart::kReply, {reply_with("HTTP/1.1 201 Created")}},
     kUploadLimits, "", kTlsFailed, false},
    {"CertificateForAnotherHost",
     {{kOtherHost, Issuer::kTrusted}, ServerPart::kReply, {reply_with("HTTP/1.1 201 Created")}},
     kUploadLimits, "", kTlsFailed, false},
    {"ClosesWithoutReply", {kGoodCertificate, ServerPart::kCloseAfterRequest, {}}, kUploadLimits,
     "", kNoResponse, true},
    {"SilentAfterRequest", {kGoodCertificate, ServerPart::kSilentAfterRequest, {}}, kStallLimits,
     "", kNoResponse, false},
    {"SilentHandshake", {kGoodCertificate, ServerPart::kSilentBeforeHandshake, {}}, kStallLimits,
     "", kTlsFailed, false},
    // Bytes keep coming, so only a deadline for the whole handshake ends it.
    {"TrickledHandshake", {kGoodCertificate, ServerPart::kTrickleHandshake, {}}, kStallLimits, "",
     kTlsFailed, false},
};

// Deriving from the fixture as well as from WithParamInterface makes SetUp run before every row.
class HttpsExchange : public HttpsPost, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(HttpsExchange, PrintsTheOutcomeOfOneExchange) {
  const ExchangeCase& c = GetParam();
  // The server has to exist before the name is registered, since its port is known only from the
  // object. It also has to outlive post(), as it answers while the child runs.
  TestServer server(c.script);
  resolve_upload_host({{"127.0.0.1", server.port_text()}}, server.port_text());

  const RunOutput run = post(server.port_text(), c.limits);

  expect_clean_end(run);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  // Checked after the child has ended, so the whole request must have arrived, not just enough of
  // it to provoke a reply.
  if (c.server_reports_request) {
    EXPECT_EQ(server.received(), kRequest);
  }
}

// The row's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there and wants no duplicates, so new rows need names of that kind.
INSTANTIATE_TEST_SUITE_P(Servers, HttpsExchange, ::testing::ValuesIn(kExchangeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The results server's answer: 201, the page's path in Location, and a body
// naming the page and the token that removes it.
std::string created(const std::string& location_line, const std::string& body) {
  // The Content-Length is counted from the body, so it is right for any body passed in.
  // `location_line` is pasted in unchanged: it must bring its own line end, and an empty one
  // leaves the header out.
  return "HTTP/1.1 201 Created\r\n" + location_line +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Carries its line end because created() adds none.
const std::string kLocation = "Location: /results/r7Kq2\r\n";
// The body names the page as well, but the client must take the path from the Location header: in
// the NoLocation row this same body leads to no page line at all.
const std::string kBody = R"({"id":"r7Kq2","url":"/results/r7Kq2","delete_token":"T0k3nAbc"})";
const std::string kPageLine = "  Result page: https://upload.test/results/r7Kq2\n";
// Built from the same path plus the token, so there can be no such line without a usable Location.
const std::string kRemoveLine =
    "  To remove it later: https://upload.test/results/r7Kq2/remove?token=T0k3nAbc\n";
// Needs kLocation and kBody to be constructed already. Globals of one file are initialized in the
// order they are written, so this has to stay below both, and kPageCases below this.
const std::string kFullAnswer = created(kLocation, kBody);

// A deadline far beyond the child's guard: a client that waited for it
// instead of stopping at the end of a whole answer would be caught hanging.
constexpr UploadLimits kDeadlineBeyondGuard = {
    .per_address_ms = 10000, .connecting_ms = 20000, .exchange_ms = 120000};

// Every row here is a 201 over a good connection, so it gives only what the server sends and what
// follows the success line. reply_test.cpp has another type of this name; the unnamed namespaces
// keep them apart.
struct PageCase {
  const char* name;
  ServerPart part;
  std::vector<std::string> reply;
  UploadLimits limits;
  std::string out;  // after the success line
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// A missing or unsafe Location costs both lines, a missing or unsafe token only the second.
// SplitAcrossRecords cuts at 10, 40 and 120 without a gap, the first cut falling after the "2" of
// 201. The last two rows push a part past the 511 bytes that are read. In one, the status line and
// the padding put Location at offset 535. In the other, 122 bytes of head and 408 of body come
// before the token's name.
const PageCase kPageCases[] = {
    {"PageAndToken", ServerPart::kReply, {kFullAnswer}, kUploadLimits, kPageLine + kRemoveLine},
    {"PageWithoutToken", ServerPart::kReply,
     {created(kLocation, R"({"id":"r7Kq2","url":"/results/r7Kq2"})")}, kUploadLimits, kPageLine},
    {"NoLocation", ServerPart::kReply, {created("", kBody)}, kUploadLimits, ""},
    {"LocationNameInAnyCase", ServerPart::kReply,
     {created("LOCATION:/results/r7Kq2\r\n", kBody)}, kUploadLimits, kPageLine + kRemoveLine},
    {"LocationIsAFullUrl", ServerPart::kReply,
     {created("Location: https://elsewhere.test/results/r7Kq2\r\n", kBody)}, kUploadLimits, ""},
    {"LocationIsRelative", ServerPart::kReply, {created("Location: results/r7Kq2\r\n", kBody)},
     kUploadLimits, ""},
    {"LocationNamesAnotherHost", ServerPart::kReply,
     {created("Location: //elsewhere.test/r7Kq2\r\n", kBody)}, kUploadLimits, ""},
    {"TerminalEscapeInLocation", ServerPart::kReply,
     {created("Location: /results/\x1b]0;owned\x07\r\n", kBody)}, kUploadLimits, ""},
    {"SpaceInLocation", ServerPart::kReply, {created("Location: /results/a b\r\n", kBody)},
     kUploadLimits, ""},
    {"TerminalEscapeInToken", ServerPart::kReply,
     {created(kLocation, R"({"delete_token":"ab\u001b[2Jcd"})")}, kUploadLimits, kPageLine},
    {"RawEscapeInToken", ServerPart::kReply,
     {created(kLocation, "{\"delete_token\":\"ab\x1b[2Jcd\"}")}, kUploadLimits, kPageLine},
    {"PercentInToken", ServerPart::kReply, {created(kLocation, R"({"delete_token":"a%0Ab"})")},
     kUploadLimits, kPageLine},
    {"SplitAcrossRecords", ServerPart::kReply,
     {kFullAnswer.substr(0, 10), kFullAnswer.substr(10, 30), kFullAnswer.substr(40, 80),
      kFullAnswer.substr(120)},
     kUploadLimits, kPageLine + kRemoveLine},
    {"BodySplitFromHead", ServerPart::kReply,
     {created(kLocation, ""), kBody}, kUploadLimits, kPageLine},  // Content-Length 0: no more read
    // The whole answer has come, so the client need not wait for a close.
    {"ServerKeepsTheConnectionOpen", ServerPart::kReplyThenSilent, {kFullAnswer},
     kDeadlineBeyondGuard, kPageLine + kRemoveLine},
    {"StallsBeforeTheBody", ServerPart::kReplyThenSilent,
     {kFullAnswer.substr(0, kFullAnswer.size() - kBody.size())}, kStallLimits, kPageLine},
    {"LocationBeyondTheRead", ServerPart::kReply,
     {created("X-Padding: " + std::string(500, 'p') + "\r\n" + kLocation, kBody)}, kUploadLimits,
     ""},
    {"TokenBeyondTheRead", ServerPart::kReply,
     {created(kLocation, R"({"pad":")" + std::string(400, 'p') + R"(","delete_token":"T0k3nAbc"})")},
     kUploadLimits, kPageLine},
};

class ResultPageLines : public HttpsPost, public ::testing::WithParamInterface<PageCase> {};

// The success line is expected in every row: a page or token that is not shown must not turn an
// accepted upload into an error, nor print anything to standard error.
TEST_P(ResultPageLines, FollowTheSuccessLineOnlyWhenSafe) {
  const PageCase& c = GetParam();
  TestServer server({kGoodCertificate, c.part, c.reply});
  resolve_upload_host({{"127.0.0.1", server.port_text()}}, server.port_text());

  const RunOutput run = post(server.port_text(), c.limits);

  expect_clean_end(run);
  EXPECT_EQ(run.out, kSuccess201 + c.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server.received(), kRequest);
}

INSTANTIATE_TEST_SUITE_P(Answers, ResultPageLines, ::testing::ValuesIn(kPageCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The reply has the same good Location and body as a full answer, so the status alone is what
// keeps the page lines away.
TEST_F(HttpsPost, FailureStatusPrintsNoPageLines) {
  TestServer server({kGoodCertificate, ServerPart::kReply,
                     {"HTTP/1.1 409 Conflict\r\n" + kLocation + "Content-Length: " +
                      std::to_string(kBody.size()) + "\r\n\r\n" + kBody}});
  resolve_upload_host({{"127.0.0.1", server.port_text()}}, server.port_text());

  const RunOutput run = post(server.port_text(), kUploadLimits);

  expect_clean_end(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "  upload failed: server returned HTTP 409\n");
}

// A port on loopback that nobody listens on, held for the test's length.
struct ClosedPort {
  // Binds without calling listen: the port is taken, so no other program can start a server on it
  // meanwhile, yet a connection to it is refused.
  ClosedPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel chooses a free one in bind.
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    bind(fd, reinterpret_cast<sockaddr*>(&where), size);
    // Reads back the port that bind chose; `where` still holds 0 until then. `size` is both input
    // and output here, so it cannot be a constant.
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    port = std::to_string(ntohs(where.sin_port));
  }
  // Gives the port up, so the object must live until the child has finished.
  ~ClosedPort() { close(fd); }
  int fd;
  std::string port;
};

// The message must name the host and port that were asked for, not the loopback address that was
// tried.
TEST_F(HttpsPost, NoListenerCannotConnect) {
  const ClosedPort closed;
  resolve_upload_host({{"127.0.0.1", closed.port}}, closed.port);

  const RunOutput run = post(closed.port, kUploadLimits);

  expect_clean_end(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "  upload error: cannot connect to upload.test:" + closed.port + "\n");
}

// Calls run_in_child itself because post() is tied to kUploadHost. The name is not registered, so
// the resolver passes it on as a numeric address, which it is not, and the lookup fails without
// any network traffic.
TEST_F(HttpsPost, UnresolvableNameIsReportedAsSuch) {
  const RunOutput run = run_in_child([] {
    https_post_bounded("nowhere.invalid", "443", kRequest.data(),
                       static_cast<int>(kRequest.size()), kUploadLimits);
  });

  expect_clean_end(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "  upload error: cannot resolve nowhere.invalid\n");
}

TEST_F(HttpsPost, RefusedAddressIsClosedAndTheNextOneUsed) {
  TestServer server({kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 201 Created")}});
  // Nothing listens on 127.0.0.2 at that port: the first attempt is refused.
  resolve_upload_host({{"127.0.0.2", server.port_text()}, {"127.0.0.1", server.port_text()}},
                      server.port_text());

  // The clean end matters here as much as the output: a client that kept the socket of the refused
  // attempt would succeed all the same, but exit with 99.
  const RunOutput run = post(server.port_text(), kUploadLimits);

  expect_clean_end(run);
  EXPECT_EQ(run.out, kSuccess201);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server.received(), kRequest);
}

TEST_F(HttpsPost, StalledConnectIsCutShortAndTheNextAddressUsed) {
  IdleListener stalled("127.0.0.3", 0);
  // Without this the listener would take the connection and the connect would succeed. It has to
  // be done before post(), so that the client's attempt is left waiting instead.
  stalled.fill_queue();
  TestServer server({kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 201 Created")}});
  resolve_upload_host({{"127.0.0.3", stalled.port_text()}, {"127.0.0.1", server.port_text()}},
                      server.port_text());

  // The stalled address may use up 600 ms of the 1800 ms for connecting, which leaves 1200 ms for
  // the server that answers.
  const RunOutput run = post(server.port_text(), kStallLimits);

  expect_clean_end(run);
  EXPECT_EQ(run.out, kSuccess201);
  EXPECT_EQ(run.err, "");
}

// With a single address there is nothing to move on to, so running out of time must end in the
// same message as a refused connection.
TEST_F(HttpsPost, StalledConnectOnEveryAddressCannotConnect) {
  IdleListener stalled("127.0.0.1", 0);
  stalled.fill_queue();
  resolve_upload_host({{"127.0.0.1", stalled.port_text()}}, stalled.port_text());

  const RunOutput run = post(stalled.port_text(), kStallLimits);

  expect_clean_end(run);
  EXPECT_EQ(run.err, "  upload error: cannot connect to upload.test:" + stalled.port_text() + "\n");
}

// Three stalled addresses ahead of one that would accept: each stall costs
// the whole per-address limit, so the fourth address is reached only after
// three of them, and never when connecting as a whole may take less.
constexpr int kStalledAddresses = 3;
// Three stalls take 900 ms in all. The two tests below set the limit for connecting as a whole on
// either side of that.
constexpr int kPerAddressMs = 300;

// Repeats one listener's address three times rather than using three listeners: the client walks a
// list of entries, and each entry is an attempt of its own with its own limit. `last` may be on
// another address and port.
std::vector<FakeAddress> stalled_then(const IdleListener& stalled, const FakeAddress& last) {
  std::vector<FakeAddress> addresses(kStalledAddresses, {"127.0.0.1", stalled.port_text()});
  addresses.push_back(last);
  return addresses;
}

TEST_F(HttpsPost, ConnectingAsAWholeIsBoundedAcrossStalledAddresses) {
  IdleListener stalled("127.0.0.1", 0);
  stalled.fill_queue();
  IdleListener last("127.0.0.2", 0);
  resolve_upload_host(stalled_then(stalled, {"127.0.0.2", last.port_text()}), stalled.port_text());
  // The whole limit is 600 ms, used up by two stalls of 300 ms. The last address could be tried
  // only after 900 ms, so a client that counted each address alone would reach it.
  const UploadLimits limits = {.per_address_ms = kPerAddressMs,
                               .connecting_ms = kPerAddressMs * 2,
                               .exchange_ms = 600};

  const RunOutput run = post(stalled.port_text(), limits);

  expect_clean_end(run);
  EXPECT_EQ(run.err, "  upload error: cannot connect to upload.test:" + stalled.port_text() + "\n");
  // Nothing accepts on `last`, so an attempt made by the child would still be waiting there after
  // the child has ended.
  EXPECT_FALSE(last.has_pending_connection()) << "an address past the limit was still tried";
}

// The counterpart of the test above: the limit on connecting as a whole must not stop the walk
// while there is time left.
TEST_F(HttpsPost, StalledAddressesWithinTheWholeLimitAreEachCutShort) {
  IdleListener stalled("127.0.0.1", 0);
  stalled.fill_queue();
  TestServer server({kGoodCertificate, ServerPart::kReply, {reply_with("HTTP/1.1 201 Created")}},
                    "127.0.0.2");
  resolve_upload_host(stalled_then(stalled, {"127.0.0.2", server.port_text()}),
                      stalled.port_text());
  // The whole limit is 300 * 13 = 3900 ms. The three stalls need 900 ms, so 3000 ms remain for the
  // fourth address even on a slow machine.
  const UploadLimits limits = {.per_address_ms = kPerAddressMs,
                               .connecting_ms = kPerAddressMs * (kStalledAddresses + 10),
                               .exchange_ms = 15000};

  const RunOutput run = post(stalled.port_text(), limits);

  expect_clean_end(run);
  EXPECT_EQ(run.out, kSuccess201);
  EXPECT_EQ(run.err, "");
}

// Only a failed connect may lead on to the next address. Here the connection is made and the
// certificate is then refused, which has to be final.
TEST_F(HttpsPost, FailedHandshakeDoesNotMoveOnToTheNextAddress) {
  TestServer untrusted(
      {{kUploadHost, Issuer::kUnknown}, ServerPart::kReply, {reply_with("HTTP/1.1 201 Created")}});
  IdleListener next("127.0.0.1", 0);
  resolve_upload_host({{"127.0.0.1", untrusted.port_text()}, {"127.0.0.1", next.port_text()}},
                      untrusted.port_text());

  const RunOutput run = post(untrusted.port_text(), kStallLimits);

  expect_clean_end(run);
  EXPECT_EQ(run.err, kTlsFailed);
  // The error line alone would not prove this: a client could try the second address as well and
  // print the same text.
  EXPECT_FALSE(next.has_pending_connection());
}

// Far more than the socket buffers of both ends hold (the test server's is
// small), so the client is still writing when the server stops reading or
// resets the connection.
constexpr std::size_t kRequestOutlastingBuffers = std::size_t{16} << 20;

// The server finishes the handshake and then reads nothing, so the client gets stuck in the middle
// of sending and only exchange_ms, 600 ms here, can end it.
TEST_F(HttpsPost, StalledWriteIsCutShort) {
  TestServer server({kGoodCertificate, ServerPart::kSilentAfterHandshake, {}});
  resolve_upload_host({{"127.0.0.1", server.port_text()}}, server.port_text());
  // 16 MiB of one letter. It need not be a valid request, since the server is not meant to answer
  // it.
  const std::string request(kRequestOutlastingBuffers, 'x');

  const RunOutput run = post(server.port_text(), kStallLimits, request);

  expect_clean_end(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "  upload error: send failed\n");
}

TEST_F(HttpsPost, PeerClosingDuringTheWriteIsASendFailureNotSigpipe) {
  TestServer server({kGoodCertificate, ServerPart::kCloseWhileReceiving, {}});
  resolve_upload_host({{"127.0.0.1", server.port_text()}}, server.port_text());
  const std::string request(kRequestOutlastingBuffers, 'x');

  // The ordinary limits are used because the closed connection, not a deadline, should end the
  // write. run_child has put SIGPIPE back to its default action, so an unprotected write would
  // kill the child and show up in `signal`.
  const RunOutput run = post(server.port_text(), kUploadLimits, request);

  expect_clean_end(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "  upload error: send failed\n");
}

}  // namespace
