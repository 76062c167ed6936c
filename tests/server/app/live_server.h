// The real sarvolin-server for the tests: certificates from a test
// authority made here, the program started as a child process on a free
// loopback port, and a small TLS client that sends any bytes and reads the
// whole answer.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "host/host_info.h"

// A temporary folder with ca.pem (the test authority), localhost.pem and
// localhost.key (an ECDSA P-256 certificate for localhost signed by it).
// Made once per test process; SSL_CERT_FILE points at ca.pem from then on,
// for this process and its children.
struct TestPki {
  std::string dir;
  std::string ca;
  std::string cert;
  std::string key;
};
const TestPki& test_pki();

struct ServerRun {
  std::vector<std::string> args;  // added to --listen and the certificate
  bool plain = false;
  bool own_tls = false;  // the args choose the certificate (--dev-tls)
  std::vector<std::string> wrapper = {};  // a program that runs the server (prlimit ...)
};

// A started server; its destructor stops it (SIGKILL if it will not go).
struct LiveServer {
  explicit LiveServer(const std::string& database, const ServerRun& run = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  bool started() const { return port > 0; }
  // Sends SIGTERM and waits; the exit status, -1 for a signal.
  int stop();
  void kill_now();
  std::string port_text() const { return std::to_string(port); }

  pid_t pid = -1;
  int port = 0;
  std::string secret_file;
  std::string start_output;  // stdout up to the listening line, or all of it
  std::string stderr_file;
};

struct Answer {
  int status = 0;  // 0 when no status line came
  std::string head;
  std::string body;
  std::string text;  // all that came
  std::string header(const std::string& name) const;  // case-insensitive
};

// Sends `bytes` over TLS (or plain TCP) to 127.0.0.1:port and reads to the
// end. Each piece in `pieces` is sent after `gap_ms`; an empty list sends
// `bytes` at once.
Answer http_exchange(int port, const std::string& bytes, bool plain = false);
Answer http_exchange_pieces(int port, const std::vector<std::string>& pieces, int gap_ms,
                       bool plain = false);

// A TCP connection to 127.0.0.1:port that sends nothing; -1 on failure.
int connect_silently(int port);

// A TCP connection to 127.0.0.1:port from the loopback address `source`
// (any of 127.0.0.0/8), so that tests can play many clients; -1 on failure.
int connect_from(int port, const std::string& source);

// A TLS session over `fd`, handshaken against the test authority; nullptr
// when the handshake failed. The caller frees it (SSL_free) and closes fd.
SSL* start_tls(int fd);

// The processor time (user + system) a process has used so far, in ms.
double process_cpu_ms(pid_t pid);

// The descriptors a process holds open.
int open_descriptors(pid_t pid);
// Waits (up to `ms`) until a process holds at least `count` descriptors:
// that a server has taken the connections made, whose order of acceptance
// across its listeners the client cannot see.
bool holds_descriptors(pid_t pid, int count, int ms);

// A request of `method` for `target` that closes its connection, with
// `form` (when not empty) as its urlencoded body.
std::string http_request(const std::string& method, const std::string& target,
                         const std::string& form = "");

// An upload request exactly as the benchmark formats it.
std::string upload_request(const HostInfo& host, double score, uint64_t duration_ms);
// A distinct, valid upload for index `i`.
std::string numbered_upload(int i);

// The body (after the empty line) of a request.
std::string body_of(const std::string& request);

// The id text in a 201 answer's Location header.
std::string created_id(const Answer& answer);

// Writes a new private key, of no certificate's, to `path`.
void write_unrelated_key(const std::string& path);

// Checks what the benchmark printed after an upload to this server: the
// success line and, from a client that reads the answer on, the result
// page and removal link it names. Returns the result's id ("" if none was
// printed).
std::string expect_uploaded(const std::string& out);

// A fresh SQLite database path.
std::string fresh_sqlite();

// The whole of a file ("" when it cannot be read): a server's log.
std::string file_text(const std::string& path);
// The text of the string field `name` in a JSON answer, as it stands
// between its quotes ("" when there is none).
std::string json_text(const std::string& body, const std::string& name);

// The whole of a chunked body; false unless it is well formed and ends
// with the last chunk.
bool unchunk(const std::string& body, std::string* out);
