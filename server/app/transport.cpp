// The two transports. The TLS one maps OpenSSL's WANT_READ / WANT_WRITE
// onto the socket readiness the event loop waits for.

#include "transport.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace {

IoWait socket_wait(int error, IoWait would_block) {
  if (error == EAGAIN || error == EWOULDBLOCK) return would_block;
  return error == EINTR ? would_block : IoWait::ended;
}

bool plain_open(Wire*, SSL_CTX*) { return true; }

IoWait plain_handshake(Wire*) { return IoWait::none; }

IoResult plain_read(Wire* wire, char* buffer, int size) {
  const ssize_t got = recv(wire->fd, buffer, static_cast<std::size_t>(size), 0);
  if (got > 0) return {static_cast<int>(got), IoWait::none};
  if (got == 0) return {0, IoWait::ended};
  return {0, socket_wait(errno, IoWait::readable)};
}

IoResult plain_write(Wire* wire, const char* bytes, int size) {
  const ssize_t wrote = send(wire->fd, bytes, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (wrote > 0) return {static_cast<int>(wrote), IoWait::none};
  if (wrote == 0) return {0, IoWait::ended};
  return {0, socket_wait(errno, IoWait::writable)};
}

bool plain_holds_unread(const Wire*) { return false; }

void plain_say_goodbye(Wire*) {}

void plain_release(Wire* wire) {
  close(wire->fd);
  wire->fd = -1;
}

// What a failed or unfinished TLS call waits for. The thread's error queue
// is emptied before every call (SSL_get_error reads it) and after a
// failure, so one connection's errors never colour the next one's.
IoWait tls_wait(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ) return IoWait::readable;
  if (error == SSL_ERROR_WANT_WRITE) return IoWait::writable;
  ERR_clear_error();
  return IoWait::ended;
}

bool tls_open(Wire* wire, SSL_CTX* tls) {
  wire->ssl = SSL_new(tls);
  return wire->ssl != nullptr && SSL_set_fd(wire->ssl, wire->fd) == 1;
}

// The client's last handshake message is answered by nothing (no session
// tickets are sent), so its ACK would wait for the kernel's delayed-ACK
// timer; a client that leaves Nagle's algorithm on (the benchmark does)
// holds its request back until then, some 40 ms. Asking for a quick ACK
// sends the pending one at once.
void acknowledge_now(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

IoWait tls_handshake(Wire* wire) {
  ERR_clear_error();
  const int result = SSL_accept(wire->ssl);
  if (result != 1) return tls_wait(wire->ssl, result);
  acknowledge_now(wire->fd);
  return IoWait::none;
}

IoResult tls_read(Wire* wire, char* buffer, int size) {
  ERR_clear_error();
  const int got = SSL_read(wire->ssl, buffer, size);
  if (got > 0) return {got, IoWait::none};
  return {0, tls_wait(wire->ssl, got)};
}

IoResult tls_write(Wire* wire, const char* bytes, int size) {
  ERR_clear_error();
  const int wrote = SSL_write(wire->ssl, bytes, size);
  if (wrote > 0) return {wrote, IoWait::none};
  return {0, tls_wait(wire->ssl, wrote)};
}

bool tls_holds_unread(const Wire* wire) { return SSL_has_pending(wire->ssl) == 1; }

void tls_say_goodbye(Wire* wire) {
  ERR_clear_error();
  if (SSL_shutdown(wire->ssl) < 0) ERR_clear_error();
}

void tls_release(Wire* wire) {
  SSL_free(wire->ssl);
  wire->ssl = nullptr;
  plain_release(wire);
}

}  // namespace

const Transport kPlainTransport = {
    .open = plain_open,
    .handshake = plain_handshake,
    .read = plain_read,
    .write = plain_write,
    .holds_unread = plain_holds_unread,
    .say_goodbye = plain_say_goodbye,
    .release = plain_release,
};

const Transport kTlsTransport = {
    .open = tls_open,
    .handshake = tls_handshake,
    .read = tls_read,
    .write = tls_write,
    .holds_unread = tls_holds_unread,
    .say_goodbye = tls_say_goodbye,
    .release = tls_release,
};
