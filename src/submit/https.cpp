// One HTTPS POST. The socket is non-blocking and every wait on it polls
// against a deadline (socket_wait.h), so neither a silent server nor one
// that trickles bytes can hold the program past its limits. The steps run
// in order; the first that fails prints its line, and what was made so far
// is released in reverse order.

#include "submit/https.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string_view>

#include "submit/reply.h"
#include "submit/sigpipe_block.h"
#include "submit/socket_wait.h"
#include "submit/status_line.h"

namespace {

// Only the start of the reply is read: room for the status line, the head
// and a short body, and a terminator after them.
constexpr int kResponseBytes = 511;

constexpr const char* kTrustStoreFailed =
    "  upload error: cannot initialize TLS trust store\n";
constexpr const char* kTlsFailed =
    "  upload error: TLS connection or certificate verification failed\n";
constexpr const char* kSendFailed = "  upload error: send failed\n";
constexpr const char* kNoResponse = "  upload error: no server response\n";

// Walks the addresses in the resolver's order until one accepts, each within
// its own limit and all of them within the limit on connecting.
int connect_to_first(const addrinfo* addresses, const UploadLimits& limits) {
  const double all_deadline = deadline_after(limits.connecting_ms);
  int fd = -1;
  for (const addrinfo* address = addresses; address != nullptr && fd < 0; address = address->ai_next) {
    if (has_passed(all_deadline)) break;
    fd = connect_before(*address, earlier(deadline_after(limits.per_address_ms), all_deadline));
  }
  return fd;
}

// Resolves the host and connects. Prints the failure and returns -1 when
// the name does not resolve or no address accepts.
int open_connection(const char* host, const char* port, const UploadLimits& limits) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host, port, &hints, &addresses) != 0) {
    std::fprintf(stderr, "  upload error: cannot resolve %s\n", host);
    return -1;
  }
  const int fd = connect_to_first(addresses, limits);
  freeaddrinfo(addresses);
  if (fd < 0) std::fprintf(stderr, "  upload error: cannot connect to %s:%s\n", host, port);
  return fd;
}

// Server name indication and the certificate's host-name check both use the
// host as given, then the socket is attached. The name is set through
// SSL_ctrl, which SSL_set_tlsext_host_name stands for, because that macro
// casts with the old style; the library only reads the text.
bool attach(SSL* ssl, int fd, const char* host) {
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host)) != 0 &&
         SSL_set1_host(ssl, host) != 0 && SSL_set_fd(ssl, fd) != 0;
}

bool handshake(SSL* ssl, int fd, double deadline) {
  int result;
  while ((result = SSL_connect(ssl)) != 1)
    if (!tls_may_retry(ssl, fd, result, deadline)) return false;
  return true;
}

// Writes until the whole request is out.
bool send_all(SSL* ssl, int fd, const char* request, int length, double deadline) {
  int sent = 0;
  while (sent < length) {
    const int result = SSL_write(ssl, request + sent, length - sent);
    if (result > 0)
      sent += result;
    else if (!tls_may_retry(ssl, fd, result, deadline))
      return false;
  }
  return true;
}

// The start of the reply, terminated after the bytes received.
struct Reply {
  char bytes[kResponseBytes + 1];
  int length;
};

std::string_view text_of(const Reply& reply) {
  return {reply.bytes, static_cast<std::size_t>(reply.length)};
}

// Reads until the reply holds what the client looks at (reply.h), the peer
// closes or fails, the buffer is full, or the deadline passes: a status
// line split across records is still read whole. False when nothing at all
// arrived.
bool receive_reply(SSL* ssl, int fd, Reply* reply, double deadline) {
  reply->length = 0;
  while (reply->length < kResponseBytes && !reply_complete(text_of(*reply))) {
    const int result = SSL_read(ssl, reply->bytes + reply->length, kResponseBytes - reply->length);
    if (result > 0)
      reply->length += result;
    else if (!tls_may_retry(ssl, fd, result, deadline))
      break;
  }
  reply->bytes[reply->length] = '\0';
  return reply->length > 0;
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
// nullptr with the start of the reply in *reply.
const char* exchange(TlsSession* session, const char* host, const char* request, int length,
                     const UploadLimits& limits, Reply* reply) {
  session->context = SSL_CTX_new(TLS_client_method());
  if (session->context == nullptr || SSL_CTX_set_default_verify_paths(session->context) == 0)
    return kTrustStoreFailed;
  SSL_CTX_set_verify(session->context, SSL_VERIFY_PEER, nullptr);

  session->connection = SSL_new(session->context);
  if (session->connection == nullptr) return kTlsFailed;
  SSL* ssl = session->connection;
  const int fd = session->fd;
  if (!attach(ssl, fd, host) || !handshake(ssl, fd, deadline_after(limits.exchange_ms)))
    return kTlsFailed;
  if (!send_all(ssl, fd, request, length, deadline_after(limits.exchange_ms))) return kSendFailed;
  if (!receive_reply(ssl, fd, reply, deadline_after(limits.exchange_ms))) return kNoResponse;
  return nullptr;
}

// The success line, then the result's page when the server named a safe
// one, and the link that removes it when it also gave a safe token.
void report_success(int status, const char* host, const Reply& reply) {
  std::printf("  Results uploaded successfully (HTTP %d).\n", status);
  const ResultPage page = find_result_page(text_of(reply));
  if (page.path.empty()) return;
  const int path_length = static_cast<int>(page.path.size());
  std::printf("  Result page: https://%s%.*s\n", host, path_length, page.path.data());
  if (page.token.empty()) return;
  std::printf("  To remove it later: https://%s%.*s/remove?token=%.*s\n", host, path_length,
              page.path.data(), static_cast<int>(page.token.size()), page.token.data());
}

void report_outcome(const char* host, const Reply& reply) {
  const int status = parse_status(reply.bytes);
  if (is_success_status(status))
    report_success(status, host, reply);
  else
    std::fprintf(stderr, "  upload failed: server returned HTTP %d\n", status);
}

}  // namespace

void https_post(const char* host, const char* port, const char* request, int length) {
  https_post_bounded(host, port, request, length, kUploadLimits);
}

void https_post_bounded(const char* host, const char* port, const char* request, int length,
                        const UploadLimits& limits) {
  const int fd = open_connection(host, port, limits);
  if (fd < 0) return;

  const SigpipeBlock sigpipe = block_sigpipe();
  // SSL_get_error reads the thread's error queue, so it must hold only what
  // this exchange's own calls put there.
  ERR_clear_error();
  TlsSession session = {fd, nullptr, nullptr};
  Reply reply;
  const char* failure = exchange(&session, host, request, length, limits, &reply);
  if (failure != nullptr) {
    std::fputs(failure, stderr);
    release(&session);
  } else {
    // One closing notice, not awaited: the reply is all that was wanted.
    SSL_shutdown(session.connection);
    release(&session);
    report_outcome(host, reply);
  }
  unblock_sigpipe(sigpipe);
}
