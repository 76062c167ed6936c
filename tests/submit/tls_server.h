// A TLS server on loopback for the upload tests, with certificates made
// here: a throw-away certificate authority that the client is made to trust
// (through SSL_CERT_FILE, which the library's default verify paths read)
// and a second one that it does not know. Each server runs in a child
// process, takes one connection and plays one scripted part.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class Issuer { kTrusted, kUnknown };

struct ServerCertificate {
  std::string host;  // the certificate's DNS name
  Issuer issuer;
};

// Makes the test authority the only one the TLS library's default trust
// store holds, for this process and the children it starts.
void trust_test_authority();

enum class ServerPart {
  kReply,                  // reads the request, sends the reply (a record per chunk), closes
  kReplyThenSilent,        // the same, but then neither closes nor sends more
  kCloseAfterRequest,      // reads the request, sends a closing notice and closes
  kSilentAfterRequest,     // reads the request, then says nothing
  kSilentBeforeHandshake,  // accepts the connection and never answers
  kSilentAfterHandshake,   // completes the handshake, then neither reads nor writes
  kTrickleHandshake,       // starts a handshake record and sends it a byte at a time
  kCloseWhileReceiving,    // after the handshake, closes while the request is arriving
};

struct ServerScript {
  ServerCertificate certificate;
  ServerPart part;
  std::vector<std::string> reply;
};

// Listens on `address` (port 0 picks a free one) and serves in a child
// process, which it kills when it goes.
struct TestServer {
  explicit TestServer(const ServerScript& script, const char* address = "127.0.0.1",
                      int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // What the server read of the request, once it has finished with its
  // connection (kReply and kCloseAfterRequest report it) or has sent its
  // reply (kReplyThenSilent).
  std::string received();
  std::string port_text() const { return std::to_string(port); }

  int port = 0;
  pid_t pid = -1;
  int listen_fd = -1;
  int report_fd = -1;
};

// A listening socket that nobody accepts on, so that connections wait in
// the kernel's queue.
struct IdleListener {
  IdleListener(const char* address, int port);
  ~IdleListener();
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  // Fills the queue (one connection with a backlog of 0), after which the
  // kernel drops new connection requests: a connect to it hangs.
  void fill_queue();
  bool has_pending_connection() const;
  std::string port_text() const { return std::to_string(port); }

  int port = 0;
  int fd = -1;
  int filler_fd = -1;
};
