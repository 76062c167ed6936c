// How one connection's bytes travel: over the bare socket, or TLS over it.
// Each kind fills one table, so the connection's state machine is the same
// for both. Every call is non-blocking: it does what the socket allows now
// and says what it waits for.
#pragma once

#include <openssl/ssl.h>

// The socket and, for TLS, its session; owned by the connection.
struct Wire {
  int fd = -1;
  SSL* ssl = nullptr;
};

enum class IoWait {
  none,      // done (handshake), or `bytes` moved
  readable,  // call again once the socket can be read
  writable,  // call again once the socket can be written
  ended,     // the peer closed, or the connection failed: give up on it
};

struct IoResult {
  int bytes = 0;  // > 0 only with IoWait::none
  IoWait wait = IoWait::none;
};

struct Transport {
  // Starts the transport on an accepted socket; false when it cannot.
  bool (*open)(Wire* wire, SSL_CTX* tls);
  // Advances the handshake; IoWait::none once it is complete.
  IoWait (*handshake)(Wire* wire);
  IoResult (*read)(Wire* wire, char* buffer, int size);
  IoResult (*write)(Wire* wire, const char* bytes, int size);
  // Bytes the transport has taken from the socket but not yet handed out.
  bool (*holds_unread)(const Wire* wire);
  // Our end of the conversation is over (TLS: one close_notify, not
  // awaited); the socket stays open.
  void (*say_goodbye)(Wire* wire);
  // Frees the transport's state and closes the socket.
  void (*release)(Wire* wire);
};

extern const Transport kPlainTransport;
extern const Transport kTlsTransport;
