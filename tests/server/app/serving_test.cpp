// The real server under hostile connections: held and slow clients must not
// delay others, one address may not take every slot, running out of
// descriptors must not spin, TLS offers only what it should, and odd but
// lawful HTTP is answered rightly. Every load here is a few hundred
// connections at most and a few seconds long.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Loopback address number `i` of a small block, so that a test plays
// several clients without passing any one address's cap.
std::string client_address_for(int i, int block) {
  return "127.0." + std::to_string(block) + "." + std::to_string(1 + i % 10);
}

struct Held {
  int fd = -1;
  SSL* ssl = nullptr;
};

void release(std::vector<Held>* held) {
  for (Held& h : *held) {
    SSL_free(h.ssl);
    if (h.fd >= 0) close(h.fd);
  }
  held->clear();
}

bool closed_within(int fd, int ms) {
  pollfd entry = {fd, POLLIN, 0};
  if (poll(&entry, 1, ms) != 1) return false;
  char byte;
  return read(fd, &byte, 1) <= 0;
}

// All the server sent; `reset` when the connection ended in a reset
// rather than an orderly close. A reset is what can destroy an answer on a
// real network, where it may overtake the answer's lost segments.
std::string read_to_end(SSL* ssl, int fd, bool* reset = nullptr) {
  std::string text;
  char chunk[4096];
  for (;;) {
    errno = 0;
    const int got = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                   : static_cast<int>(read(fd, chunk, sizeof chunk));
    if (got <= 0) {
      if (reset != nullptr) *reset = errno == ECONNRESET;
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

bool write_whole(SSL* ssl, int fd, const std::string& bytes) {
  if (ssl != nullptr) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int status_of(const std::string& text) {
  return text.starts_with("HTTP/1.1 ") && text.size() >= 12 ? std::atoi(text.c_str() + 9) : 0;
}

// One exchange from a chosen address; `pause_ms` passes between the
// request and reading the answer.
std::string exchange_from(int port, const std::string& source, const std::string& bytes,
                          bool plain, int pause_ms = 0, bool* reset = nullptr) {
  const int fd = connect_from(port, source);
  if (fd < 0) return "";
  SSL* ssl = plain ? nullptr : start_tls(fd);
  std::string text;
  if ((plain || ssl != nullptr) && write_whole(ssl, fd, bytes)) {
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    text = read_to_end(ssl, fd, reset);
  }
  SSL_free(ssl);
  close(fd);
  return text;
}

// 150 idle TCP connections, 75 idle past the TLS handshake and 75 sending
// their head a byte a second, more than a thread per connection could have
// held: an upload beside them is still answered at once, not after the
// seconds the others are allowed.
TEST(Serving, IdleAndSlowClientsDoNotHoldUpAnUpload) {
  LiveServer server(fresh_sqlite(), {{"--rate", "1000"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  constexpr int kIdleTcp = 150;
  constexpr int kIdleTls = 75;
  constexpr int kSlow = 75;
  std::vector<Held> idle;
  std::vector<Held> slow;
  for (int i = 0; i < kIdleTcp + kIdleTls + kSlow; ++i) {
    Held h;
    h.fd = connect_from(server.port, client_address_for(i, 1));
    ASSERT_GE(h.fd, 0) << i;
    if (i >= kIdleTcp) {
      h.ssl = start_tls(h.fd);
      ASSERT_NE(h.ssl, nullptr) << i;
    }
    (i < kIdleTcp + kIdleTls ? idle : slow).push_back(h);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "POST /api/v1/submissions HTTP/1.1\r\nHost: localhost\r\n";
    for (std::size_t at = 0; !done && at < head.size(); ++at) {
      for (Held& h : slow) SSL_write(h.ssl, &head[at], 1);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    const Answer a = http_exchange(server.port, numbered_upload(i));
    EXPECT_EQ(a.status, 201) << a.text;
    EXPECT_LT(ms_since(start), 2000.0) << "upload " << i;
  }
  done = true;
  trickle.join();
  release(&idle);
  release(&slow);
}

// A stop with connections held: nothing new is taken, the upload in flight
// is answered, and the silent ones keep the server no longer than their
// deadlines allow.
TEST(Serving, AStopFinishesTheUploadInFlightAndEndsDespiteHeldConnections) {
  LiveServer server(fresh_sqlite());
  ASSERT_TRUE(server.started()) << server.start_output;
  std::vector<int> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(connect_from(server.port, client_address_for(i, 4)));
  const std::string upload = numbered_upload(0);
  const std::size_t half = upload.size() - 40;
  Answer answer;
  std::thread client([&] {
    answer = http_exchange_pieces(server.port, {upload.substr(0, half), upload.substr(half)}, 1000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  kill(server.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int late = connect_silently(server.port);
  EXPECT_EQ(late, -1) << "still taking connections";
  if (late >= 0) close(late);
  client.join();
  EXPECT_EQ(answer.status, 201) << answer.text;
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(ms_since(start), 7000.0) << "held past the silence limit";
  for (const int fd : silent) close(fd);
}

// Past its address's cap a connection is closed at once, before TLS; other
// addresses are served, and a slot freed is taken again.
TEST(Serving, ConnectionsPastTheAddressCapAreClosedAtOnce) {
  LiveServer server(fresh_sqlite(), {{"--max-per-address", "3"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  const std::string crowded = "127.0.2.1";
  // Each of the three finishes its handshake, so the server has taken them
  // all before the fourth comes (each event loop accepts from a socket of
  // its own, so arrival order alone does not say which is fourth).
  std::vector<int> held;
  std::vector<SSL*> sessions;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_from(server.port, crowded));
    ASSERT_GE(held.back(), 0);
    sessions.push_back(start_tls(held.back()));
    ASSERT_NE(sessions.back(), nullptr) << "the three were not taken";
  }
  const int extra = connect_from(server.port, crowded);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_within(extra, 1000)) << "the fourth was not closed";
  close(extra);
  EXPECT_EQ(status_of(exchange_from(server.port, "127.0.2.2", numbered_upload(0), false)), 201);
  for (const int fd : held) EXPECT_FALSE(closed_within(fd, 0));
  close(held.back());
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slot is free again
  EXPECT_EQ(status_of(exchange_from(server.port, crowded, numbered_upload(1), false)), 201);
  for (SSL* session : sessions) SSL_free(session);
  for (const int fd : held) close(fd);
}

// With its descriptors used up, the server leaves arrivals in the queue and
// rests instead of retrying accept at full speed; given descriptors again,
// it serves them.
TEST(Serving, RunningOutOfDescriptorsDoesNotSpin) {
  LiveServer server(fresh_sqlite(), {{}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  ASSERT_EQ(http_exchange(server.port, "GET /healthz HTTP/1.1\r\n\r\n", true).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every loop has started
  rlimit normal;
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &normal), 0);
  rlimit tight = normal;
  tight.rlim_cur = static_cast<rlim_t>(open_descriptors(server.pid));
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &tight, nullptr), 0)
      << "cannot set the server's file limit";
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(connect_silently(server.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu_before = process_cpu_ms(server.pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu_used = process_cpu_ms(server.pid) - cpu_before;
  EXPECT_LT(cpu_used, 300.0) << "the accept loop spun for lack of descriptors";
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &normal, nullptr), 0);
  for (const int fd : waiting) close(fd);
  const auto start = Clock::now();
  EXPECT_EQ(http_exchange(server.port, numbered_upload(0), true).status, 201);
  EXPECT_LT(ms_since(start), 3000.0);
  const std::string said = file_text(server.stderr_file);
  EXPECT_NE(said.find("pausing new connections"), std::string::npos) << said;
}

// The soft file limit is raised to the hard one, and a cap that does not
// fit even so is lowered with one line saying so; the server then serves.
TEST(Serving, TheConnectionCapIsFittedToTheFileLimit) {
  constexpr const char* kPrlimit = "/usr/bin/prlimit";
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "needs prlimit (apt-get install util-linux)";
  // The request log goes elsewhere: what is counted is the log's lines.
  LiveServer server(fresh_sqlite(),
                    {{"--request-log", "off"}, true, false, {kPrlimit, "--nofile=100:400"}});
  ASSERT_TRUE(server.started()) << server.start_output;
  EXPECT_EQ(http_exchange(server.port, numbered_upload(0), true).status, 201);
  const std::string said = file_text(server.stderr_file);
  EXPECT_NE(said.find("serving at most 144 connections, not 10000"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// A client context that offers only `ciphers` in TLS 1.2, or TLS 1.3 alone.
SSL_CTX* client_offering(int version, const char* ciphers) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, test_pki().ca.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
  if (ciphers != nullptr) SSL_CTX_set_cipher_list(context, ciphers);
  return context;
}

struct Handshake {
  bool ok = false;
  bool resumed = false;
  SSL_SESSION* session = nullptr;  // the caller frees it
};

// A whole request and its answer, so that any ticket the server would send
// has arrived; `resume` is offered when given.
Handshake handshake_and_ask(SSL_CTX* context, int port, SSL_SESSION* resume) {
  Handshake result;
  const int fd = connect_silently(port);
  SSL* ssl = SSL_new(context);
  static char kName[] = "localhost";
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, kName);
  SSL_set_fd(ssl, fd);
  if (resume != nullptr) SSL_set_session(ssl, resume);
  if (SSL_connect(ssl) == 1) {
    result.ok = true;
    result.resumed = SSL_session_reused(ssl) == 1;
    const std::string ask = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    SSL_write(ssl, ask.data(), static_cast<int>(ask.size()));
    read_to_end(ssl, fd);
    result.session = SSL_get1_session(ssl);
  }
  SSL_free(ssl);
  close(fd);
  return result;
}

TEST(Serving, TlsOffersForwardSecretAeadSuitesAndNoResumption) {
  LiveServer server(fresh_sqlite());
  ASSERT_TRUE(server.started()) << server.start_output;
  struct Case {
    int version;
    const char* ciphers;
    bool accepted;
  };
  const Case cases[] = {
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", false},
      {TLS1_3_VERSION, nullptr, true},
  };
  for (const Case& c : cases) {
    SSL_CTX* context = client_offering(c.version, c.ciphers);
    const Handshake first = handshake_and_ask(context, server.port, nullptr);
    EXPECT_EQ(first.ok, c.accepted) << (c.ciphers != nullptr ? c.ciphers : "TLS 1.3");
    if (first.ok) {
      EXPECT_EQ(SSL_SESSION_has_ticket(first.session), 0) << "a ticket was issued";
      const Handshake again = handshake_and_ask(context, server.port, first.session);
      EXPECT_TRUE(again.ok);
      EXPECT_FALSE(again.resumed) << "a session was resumed";
      SSL_SESSION_free(again.session);
    }
    SSL_SESSION_free(first.session);
    SSL_CTX_free(context);
  }
}

std::string with_bare_line_feeds(std::string request) {
  for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at))
    request.erase(at, 1);
  return request;
}

std::string absolute_form(std::string request, const std::string& scheme_and_host) {
  return request.insert(request.find(' ') + 1, scheme_and_host);
}

// Lawful but unusual requests, and the answer surviving what follows it.
TEST(Serving, UnusualRequestsGetTheRightAnswerPromptly) {
  LiveServer tls_server(fresh_sqlite(), {{"--rate", "1000"}});
  LiveServer plain_server(fresh_sqlite(), {{"--rate", "1000"}, true});
  ASSERT_TRUE(tls_server.started()) << tls_server.start_output;
  ASSERT_TRUE(plain_server.started()) << plain_server.start_output;
  const std::string garbage(20000, 'x');
  struct Case {
    std::string bytes;
    bool plain_too;
    int status;
    const char* what;
  };
  const Case cases[] = {
      {with_bare_line_feeds(numbered_upload(0)), true, 400, "lines ended by a bare LF"},
      {"GET /healthz HTTP/1.1\r\nHost: x\n", true, 400, "one bare LF in an unfinished head"},
      {absolute_form(numbered_upload(1), "https://localhost"), false, 201, "absolute-form upload"},
      {absolute_form("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP://LOCALHOST:443"), true,
       200, "absolute form, scheme in capitals"},
      {numbered_upload(2) + garbage, true, 201, "more bytes than the request declared"},
      {"POST /api/v1/submissions HTTP/1.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 20000\r\n\r\n" + garbage, true, 413, "a refused body still arriving"},
  };
  for (const Case& c : cases) {
    for (const bool plain : {false, true}) {
      if (plain && !c.plain_too) continue;
      const int port = plain ? plain_server.port : tls_server.port;
      const auto start = Clock::now();
      // The client reads only after a pause: by then a server that closed
      // with bytes unread would have reset the connection.
      bool reset = false;
      const std::string answer = exchange_from(port, "127.0.3.1", c.bytes, plain, 300, &reset);
      EXPECT_EQ(status_of(answer), c.status) << c.what << (plain ? " (plain)" : "") << "\n" << answer;
      EXPECT_FALSE(reset) << c.what << (plain ? " (plain)" : "") << ": ended in a reset";
      EXPECT_NE(answer.find("\r\n\r\n"), std::string::npos) << c.what;
      EXPECT_LT(ms_since(start), 2000.0) << c.what;
    }
  }
}

}  // namespace
