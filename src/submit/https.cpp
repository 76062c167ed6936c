// One HTTPS POST. The socket is non-blocking and every wait on it (the TCP
// connection to each address, the handshake, each write, the read) polls
// against that step's own deadline, so neither a silent server nor one that
// trickles bytes can hold the program past its limit. Whenever a TLS call
// cannot go on, SSL_get_error says whether the library needs the socket
// readable or writable first.

#include "submit/https.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock.h"

namespace {

// Only the start of the reply is read: room for the status line and the
// first headers, and a terminator after them.
constexpr int kResponseBytes = 511;

constexpr int kFirstSuccessStatus = 200;
constexpr int kLastSuccessStatus = 299;

constexpr double kMillisecondsPerSecond = 1000.0;

constexpr const char* kTrustStoreFailed =
    "  upload error: cannot initialize TLS trust store\n";
constexpr const char* kTlsFailed =
    "  upload error: TLS connection or certificate verification failed\n";
constexpr const char* kSendFailed = "  upload error: send failed\n";
constexpr const char* kNoResponse = "  upload error: no server response\n";

double deadline_after(int milliseconds) {
  return now_seconds() + milliseconds / kMillisecondsPerSecond;
}

// Whole milliseconds to the deadline, rounded up so that a wait does not end
// just before it and spin; 0 once it has passed.
int milliseconds_left(double deadline) {
  const double left = (deadline - now_seconds()) * kMillisecondsPerSecond;
  if (left <= 0) return 0;
  return left < INT_MAX ? static_cast<int>(std::ceil(left)) : INT_MAX;
}

// Waits until the socket is ready for `events`, or has an error or a hang-up
// (which the next call on it then reports). False once the deadline passes.
bool wait_for_socket(int fd, short events, double deadline) {
  for (;;) {
    const int left = milliseconds_left(deadline);
    if (left == 0) return false;
    pollfd entry = {fd, events, 0};
    const int ready = poll(&entry, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool connection_completes(int fd, double deadline) {
  if (!wait_for_socket(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A socket connected to `address` within the limit, or -1 with the socket
// closed again.
int connect_one(const addrinfo& address, int connect_ms) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol);
  if (fd < 0) return -1;
  const double deadline = deadline_after(connect_ms);
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  // An interrupted non-blocking connect goes on in the background, just as
  // one in progress does.
  if ((errno == EINPROGRESS || errno == EINTR) && connection_completes(fd, deadline)) return fd;
  close(fd);
  return -1;
}

// Resolves the host and connects to the first address that accepts, in the
// resolver's order. Prints the failure and returns -1 when none does.
int open_connection(const char* host, const char* port, int connect_ms) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host, port, &hints, &addresses) != 0) {
    std::fprintf(stderr, "  upload error: cannot resolve %s\n", host);
    return -1;
  }
  int fd = -1;
  for (const addrinfo* address = addresses; address != nullptr && fd < 0;
       address = address->ai_next)
    fd = connect_one(*address, connect_ms);
  freeaddrinfo(addresses);
  if (fd < 0) std::fprintf(stderr, "  upload error: cannot connect to %s:%s\n", host, port);
  return fd;
}

// After a TLS call that did not complete: waits until the socket allows
// what the library asked for. False when the call failed for good or the
// deadline passed first.
bool tls_may_retry(SSL* ssl, int fd, int result, double deadline) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return wait_for_socket(fd, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return wait_for_socket(fd, POLLOUT, deadline);
    default:
      return false;
  }
}

// Server name indication and the certificate's host-name check both use the
// host as given, then the socket is attached.
bool attach(SSL* ssl, int fd, const char* host) {
  return SSL_set_tlsext_host_name(ssl, host) != 0 && SSL_set1_host(ssl, host) != 0 &&
         SSL_set_fd(ssl, fd) != 0;
}

bool handshake(SSL* ssl, int fd, int limit_ms) {
  const double deadline = deadline_after(limit_ms);
  int result;
  while ((result = SSL_connect(ssl)) != 1)
    if (!tls_may_retry(ssl, fd, result, deadline)) return false;
  return true;
}

// Writes until the whole request is out; each write has its own limit.
bool send_all(SSL* ssl, int fd, const char* request, int length, int limit_ms) {
  int sent = 0;
  while (sent < length) {
    const double deadline = deadline_after(limit_ms);
    int result;
    while ((result = SSL_write(ssl, request + sent, length - sent)) <= 0)
      if (!tls_may_retry(ssl, fd, result, deadline)) return false;
    sent += result;
  }
  return true;
}

// One read of the reply's first bytes, terminated after them. Retries after
// a "wants to read" are the same read still waiting for its data.
bool receive_first(SSL* ssl, int fd, char* response, int limit_ms) {
  const double deadline = deadline_after(limit_ms);
  int result;
  while ((result = SSL_read(ssl, response, kResponseBytes)) <= 0)
    if (!tls_may_retry(ssl, fd, result, deadline)) return false;
  response[result] = '\0';
  return true;
}

// A write to a connection the server has already closed raises SIGPIPE,
// whose default action ends the process. During the exchange the signal is
// blocked for this thread, and one that the exchange raised is taken off
// the pending set before the previous mask returns; a SIGPIPE that was
// pending before is left for the caller.
struct SigpipeBlock {
  sigset_t previous_mask;
  bool was_pending;
};

sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

SigpipeBlock block_sigpipe() {
  SigpipeBlock block;
  const sigset_t set = sigpipe_only();
  pthread_sigmask(SIG_BLOCK, &set, &block.previous_mask);
  sigset_t pending;
  sigpending(&pending);
  block.was_pending = sigismember(&pending, SIGPIPE) == 1;
  return block;
}

void unblock_sigpipe(const SigpipeBlock& block) {
  if (!block.was_pending) {
    const sigset_t set = sigpipe_only();
    const timespec no_wait = {0, 0};
    while (sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &block.previous_mask, nullptr);
}

// What the exchange owns once connected, released in reverse order of
// creation (freeing a null context or connection does nothing).
struct TlsSession {
  int fd;
  SSL_CTX* context;
  SSL* connection;
};

void release(TlsSession* session) {
  SSL_free(session->connection);
  SSL_CTX_free(session->context);
  close(session->fd);
}

// The TLS steps in order. Returns the message of the step that failed, or
// nullptr with the reply's status in *status.
const char* exchange(TlsSession* session, const char* host, const char* request, int length,
                     const UploadLimits& limits, int* status) {
  session->context = SSL_CTX_new(TLS_client_method());
  if (session->context == nullptr || SSL_CTX_set_default_verify_paths(session->context) == 0)
    return kTrustStoreFailed;
  SSL_CTX_set_verify(session->context, SSL_VERIFY_PEER, nullptr);

  session->connection = SSL_new(session->context);
  if (session->connection == nullptr) return kTlsFailed;
  SSL* ssl = session->connection;
  if (!attach(ssl, session->fd, host) || !handshake(ssl, session->fd, limits.exchange_ms))
    return kTlsFailed;

  if (!send_all(ssl, session->fd, request, length, limits.exchange_ms)) return kSendFailed;

  char response[kResponseBytes + 1];
  if (!receive_first(ssl, session->fd, response, limits.exchange_ms)) return kNoResponse;
  *status = parse_status(response);
  return nullptr;
}

void report_status(int status) {
  if (status >= kFirstSuccessStatus && status <= kLastSuccessStatus)
    std::printf("  Results uploaded successfully (HTTP %d).\n", status);
  else
    std::fprintf(stderr, "  upload failed: server returned HTTP %d\n", status);
}

// The C locale's white space, as the status pattern's blanks match it.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_blanks(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

constexpr int kDecimalBase = 10;

}  // namespace

void https_post(const char* host, const char* port, const char* request, int length) {
  https_post_bounded(host, port, request, length, kUploadLimits);
}

void https_post_bounded(const char* host, const char* port, const char* request, int length,
                        const UploadLimits& limits) {
  const int fd = open_connection(host, port, limits.connect_ms);
  if (fd < 0) return;

  const SigpipeBlock sigpipe = block_sigpipe();
  // SSL_get_error reads the thread's error queue, so it must hold only what
  // this exchange's own calls put there.
  ERR_clear_error();
  TlsSession session = {fd, nullptr, nullptr};
  int status = 0;
  const char* failure = exchange(&session, host, request, length, limits, &status);
  if (failure != nullptr) {
    std::fputs(failure, stderr);
    release(&session);
  } else {
    // One closing notice, not awaited: the reply is all that was wanted.
    SSL_shutdown(session.connection);
    release(&session);
    report_status(status);
  }
  unblock_sigpipe(sigpipe);
}

// Reads "HTTP/%*s %d" as sscanf would: the exact prefix, then the version
// (any blanks before it skipped, then a run of non-blanks), blanks, and a
// decimal integer with an optional sign. Written out rather than left to
// sscanf, whose %d has no defined result for a number beyond an int; such a
// number reads as no status at all.
int parse_status(const char* response) {
  static constexpr char kPrefix[] = "HTTP/";
  if (std::strncmp(response, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* p = skip_blanks(response + sizeof kPrefix - 1);
  if (*p == '\0') return 0;
  while (*p != '\0' && !is_blank(*p)) ++p;
  p = skip_blanks(p);

  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!is_digit(*p)) return 0;
  const int64_t largest = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
  int64_t magnitude = 0;
  for (; is_digit(*p); ++p) {
    magnitude = magnitude * kDecimalBase + (*p - '0');
    if (magnitude > largest) return 0;
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}
