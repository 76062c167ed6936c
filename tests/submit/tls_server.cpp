// Test certificates and the scripted TLS server (see tls_server.h).

#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kValiditySeconds = 24 * 3600;
constexpr long kClockSkewSeconds = 3600;  // not yet valid would fail verification
// A server child ends by itself after this long, whatever happens to the
// test that started it; longer than the guard on a client's run, so a
// client that hangs is caught hanging rather than freed by the server's end.
constexpr unsigned kServerLifetimeSeconds = 60;
constexpr int kListenBacklog = 4;
constexpr int kReportGuardMs = 60000;

// The trickled record: a handshake record (type 22, TLS 1.2 framing) of
// 16384 bytes, the largest allowed, which the client waits for whole.
constexpr unsigned char kTrickleRecordHeader[] = {0x16, 0x03, 0x03, 0x40, 0x00};
constexpr int kTrickleBytes = 16384;
// At 20 ms a byte the whole record would take about 328 s, so the 60 s alarm ends the server first
// and the client never gets it complete.
constexpr useconds_t kTrickleGapMicroseconds = 20000;

struct Authority {
  EVP_PKEY* key;
  X509* certificate;
};

struct Pki {
  Authority trusted;
  Authority unknown;
  std::string directory;
  std::string trusted_file;
  pid_t owner;
};

EVP_PKEY* new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

void add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// An authority's certificate when `issuer` is null (self-signed), otherwise
// a server certificate for `dns_name` signed by `issuer`.
X509* make_certificate(const char* common_name, EVP_PKEY* key, const Authority* issuer,
                       const char* dns_name) {
  // The two authorities take serials 1 and 2; a forked server counts on from its own copy, so its
  // certificate gets 3.
  static long serial = 1;
  X509* certificate = X509_new();
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -kClockSkewSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->certificate : certificate;
  // Needs the subject name set just above: a self-signed certificate is its own signer and copies
  // its own name here.
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The extensions read from these two: "hash" takes the subject's public key, which is already
  // set, and "keyid" the subject key identifier that the authority's certificate was given.
  X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_extension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, &context, NID_subject_key_identifier, "hash");
  } else {
    const std::string alt_name = std::string("DNS:") + dns_name;
    add_extension(certificate, &context, NID_basic_constraints, "CA:FALSE");
    add_extension(certificate, &context, NID_subject_alt_name, alt_name.c_str());
    add_extension(certificate, &context, NID_authority_key_identifier, "keyid");
  }
  // The signature covers the fields and extensions set above, so it comes last; a change after it
  // would make the certificate fail verification.
  X509_sign(certificate, issuer != nullptr ? issuer->key : key, EVP_sha256());
  return certificate;
}

Authority make_authority(const char* name) {
  Authority authority;
  authority.key = new_key();
  authority.certificate = make_certificate(name, authority.key, nullptr, nullptr);
  return authority;
}

Pki* made_pki = nullptr;

// The files go when the process that made them ends, not with a child.
void remove_pki_files() {
  // A forked child inherits the exit handler too, and without the owner test its exit would delete
  // the files its parent still uses.
  if (made_pki == nullptr || made_pki->owner != getpid()) return;
  std::remove(made_pki->trusted_file.c_str());
  rmdir(made_pki->directory.c_str());
}

// Makes the authorities and the trust file on the first call and returns the same ones afterwards.
// The first call must come before the fork: a child that made its own would sign with an authority
// the client does not trust.
Pki& test_pki() {
  if (made_pki != nullptr) return *made_pki;
  made_pki = new Pki;
  made_pki->owner = getpid();
  made_pki->trusted = make_authority("sarvolin test authority");
  made_pki->unknown = make_authority("sarvolin unknown authority");
  char directory[] = "/tmp/sarvolin_submit_XXXXXX";
  if (mkdtemp(directory) == nullptr) std::abort();
  made_pki->directory = directory;
  made_pki->trusted_file = made_pki->directory + "/trusted.pem";
  std::FILE* file = std::fopen(made_pki->trusted_file.c_str(), "w");
  if (file == nullptr) std::abort();
  PEM_write_X509(file, made_pki->trusted.certificate);
  std::fclose(file);
  std::atexit(remove_pki_files);
  return *made_pki;
}

SSL_CTX* server_context(const ServerCertificate& wanted) {
  Pki& pki = test_pki();
  const Authority& issuer = wanted.issuer == Issuer::kTrusted ? pki.trusted : pki.unknown;
  EVP_PKEY* key = new_key();
  X509* certificate = make_certificate(wanted.host.c_str(), key, &issuer, wanted.host.c_str());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  return context;
}

// A request is whole once its head has ended and Content-Length bytes
// of body have followed.
bool request_complete(const std::string& request) {
  const std::size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  // A field that is not found gives npos, and one found in the body lies past head_end; both count
  // as no body. 16 is the length of "Content-Length: ". A head ending at 131 with a length of 242
  // needs 131 + 4 + 242 = 377 bytes.
  const std::size_t field = request.find("Content-Length: ");
  const std::size_t body_length =
      field < head_end ? std::strtoul(request.c_str() + field + 16, nullptr, 10) : 0;
  return request.size() >= head_end + 4 + body_length;
}

std::string read_request(SSL* ssl) {
  std::string request;
  char chunk[16384];
  while (!request_complete(request)) {
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) break;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  return request;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

[[noreturn]] void wait_to_be_stopped() {
  // pause returns after a handled signal, hence the loop; the alarm or the parent's SIGKILL ends
  // the process.
  for (;;) pause();
}

void trickle_handshake(int fd) {
  char hello[4096];
  if (recv(fd, hello, sizeof hello, 0) <= 0) return;
  if (send(fd, kTrickleRecordHeader, sizeof kTrickleRecordHeader, 0) <= 0) return;
  const char zero = 0;
  for (int i = 0; i < kTrickleBytes; ++i) {
    if (send(fd, &zero, 1, 0) <= 0) return;
    usleep(kTrickleGapMicroseconds);
  }
}

// Sends its end-of-stream and then closes with the request's bytes still
// unread, which resets the connection: the client, still writing, meets a
// peer that has gone.
void close_while_receiving(int fd) {
  // This ends the sending side of the socket itself, with no TLS closing notice first. The poll
  // then waits for request bytes, since closing with nothing unread would be an ordinary close,
  // not a reset.
  shutdown(fd, SHUT_WR);
  pollfd entry = {fd, POLLIN, 0};
  poll(&entry, 1, kReportGuardMs);
  close(fd);
}

// Plays the part up to the point where it stops: the early parts branch off before or right after
// the handshake, the others read the request first. Returning leads serve() to end the process,
// which also closes the report pipe, so received() gets an empty string from parts that end
// without reporting.
void play(const ServerScript& script, int fd, int report_fd) {
  if (script.part == ServerPart::kSilentBeforeHandshake) wait_to_be_stopped();
  if (script.part == ServerPart::kTrickleHandshake) return trickle_handshake(fd);

  SSL* ssl = SSL_new(server_context(script.certificate));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) return;
  if (script.part == ServerPart::kCloseWhileReceiving) return close_while_receiving(fd);
  if (script.part == ServerPart::kSilentAfterHandshake) wait_to_be_stopped();

  const std::string request = read_request(ssl);
  if (script.part == ServerPart::kSilentAfterRequest) wait_to_be_stopped();
  if (script.part == ServerPart::kReply || script.part == ServerPart::kReplyThenSilent) {
    for (const std::string& chunk : script.reply)
      SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
  }
  write_all(report_fd, request);
  if (script.part == ServerPart::kReplyThenSilent) {
    // Closing the pipe gives received() its end of data while the connection stays open; otherwise
    // it would go on waiting for more.
    close(report_fd);
    wait_to_be_stopped();
  }
  SSL_shutdown(ssl);
  close(fd);
}

[[noreturn]] void serve(const ServerScript& script, int listen_fd, int report_fd) {
  alarm(kServerLifetimeSeconds);
  // Writing to a client that has gone then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) play(script, fd, report_fd);
  // _exit skips the exit handlers and the stdio buffers copied from the test process.
  _exit(0);
}

// A small receive buffer, fixed before listening so that the kernel does not
// grow it: a server that stops reading then holds little of a large request.
constexpr int kServerReceiveBuffer = 64 * 1024;

int listen_on(const char* address, int port, int backlog, int* bound_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kServerReceiveBuffer, sizeof kServerReceiveBuffer);
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &where.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, backlog) != 0)
    std::abort();
  socklen_t size = sizeof where;
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
  *bound_port = ntohs(where.sin_port);
  return fd;
}

}  // namespace

void trust_test_authority() {
  Pki& pki = test_pki();
  setenv("SSL_CERT_FILE", pki.trusted_file.c_str(), 1);
  // The directory holds trusted.pem but no file named by subject hash, the form the library looks
  // up there, so it adds no certificates and replaces the system's directory.
  setenv("SSL_CERT_DIR", pki.directory.c_str(), 1);
}

TestServer::TestServer(const ServerScript& script, const char* address, int wanted_port) {
  test_pki();
  // Listening before the fork lets the client connect at once: the kernel queues the connection
  // until the child accepts it.
  listen_fd = listen_on(address, wanted_port, kListenBacklog, &port);
  int report[2];
  if (pipe(report) != 0) std::abort();
  std::fflush(stdout);
  std::fflush(stderr);
  pid = fork();
  if (pid == 0) {
    close(report[0]);
    serve(script, listen_fd, report[1]);
  }
  // With the write end still open here, the read in received() would never see the end of the
  // data.
  close(report[1]);
  report_fd = report[0];
}

TestServer::~TestServer() {
  // After a failed fork pid is -1, and kill(-1) would signal every process this user may signal.
  // waitpid then reaps the killed child, so no zombie is left.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(listen_fd);
  close(report_fd);
}

// Collects the pipe until its end, waiting up to the guard before each read. The bytes are
// consumed, so a second call returns an empty string.
std::string TestServer::received() {
  std::string bytes;
  char chunk[4096];
  pollfd entry = {report_fd, POLLIN, 0};
  while (poll(&entry, 1, kReportGuardMs) > 0) {
    const ssize_t got = read(report_fd, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

IdleListener::IdleListener(const char* address, int wanted_port) {
  fd = listen_on(address, wanted_port, 0, &port);
}

IdleListener::~IdleListener() {
  if (filler_fd >= 0) close(filler_fd);
  close(fd);
}

void IdleListener::fill_queue() {
  sockaddr_in where = {};
  socklen_t size = sizeof where;
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
  filler_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection on its own, so this returns though nobody accepts.
  if (connect(filler_fd, reinterpret_cast<sockaddr*>(&where), size) != 0) std::abort();
}

bool IdleListener::has_pending_connection() const {
  pollfd entry = {fd, POLLIN, 0};
  // A zero timeout makes this a look, not a wait. A listening socket is readable while a
  // connection waits to be accepted, the one from fill_queue() included.
  return poll(&entry, 1, 0) > 0;
}
