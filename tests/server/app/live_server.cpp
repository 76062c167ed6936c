// Test authority, server process and TLS client (see live_server.h).

#include "live_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "report/report.h"
#include "submit/submit.h"
#include "support/sample_host.h"

namespace {

// A start reads the pages' rows before it listens: half a million of them
// take over 20 s under ThreadSanitizer on a busy machine.
constexpr int kStartGuardMs = 60000;
// How long stop() waits after SIGTERM before it falls back to SIGKILL.
constexpr int kStopGuardMs = 30000;
// Set as a socket timeout, so it bounds each single read or write, not a whole exchange.
constexpr int kExchangeGuardMs = 30000;

// The monotonic clock keeps the deadlines right when the wall clock is set during a test.
int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Every file of a test process lives in one folder, removed when the
// process that made it ends (not when a forked child does).
pid_t root_owner = 0;
std::string root_dir;

// A forked child inherits the exit handler, so without the pid check its exit would delete the
// folder its parent still uses.
void remove_root() {
  if (getpid() == root_owner) std::filesystem::remove_all(root_dir);
}

// Made at the first call. The empty check takes no lock, so the first call must not race with
// another thread.
const std::string& temp_root() {
  if (root_dir.empty()) {
    std::string pattern = "/tmp/sv_app_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_dir = pattern;
    root_owner = getpid();
    std::atexit(remove_root);
  }
  return root_dir;
}

// mkdtemp writes the unique name over the X's in place, so the same stem may be used again and
// each call still gets its own folder.
std::string make_temp_dir(const char* stem) {
  std::string pattern = temp_root() + "/" + stem + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A null issuer makes a self-signed authority; otherwise the result is a certificate for the DNS
// name localhost signed with issuer_key. The caller frees it.
X509* sign(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // One authority must not issue two certificates with the same serial, so the number runs on for
  // the whole process.
  static long serial = 1;
  X509* c = X509_new();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from an hour ago until a day from now, so a small step of the clock does not make it
  // invalid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // A root is its own issuer. Its subject must already be set here, because the issuer name is
  // taken from it.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, c, nullptr, nullptr, 0);
  const char* extensions[][2] = {{"basicConstraints", issuer ? "CA:FALSE" : "critical,CA:TRUE"},
                                 {"subjectAltName", issuer ? "DNS:localhost" : nullptr}};
  for (const auto& e : extensions) {
    if (e[1] == nullptr) continue;
    X509_EXTENSION* x = X509V3_EXT_conf(nullptr, &context, e[0], e[1]);
    X509_add_ext(c, x, -1);
    X509_EXTENSION_free(x);
  }
  // The signature covers every field and extension set above, so it has to come last.
  X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return c;
}

// Either pointer may be null to leave that part out. The key is written without a passphrase.
void write_pem(const std::string& path, X509* certificate, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  if (certificate != nullptr) PEM_write_X509(f, certificate);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

TestPki make_pki() {
  TestPki pki;
  pki.dir = make_temp_dir("sv_app_pki");
  pki.ca = pki.dir + "/ca.pem";
  pki.cert = pki.dir + "/localhost.pem";
  pki.key = pki.dir + "/localhost.key";
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = sign("sarvolin app test authority", ca_key, nullptr, nullptr);
  X509* leaf = sign("localhost", key, ca, ca_key);
  write_pem(pki.ca, ca, nullptr);
  write_pem(pki.cert, leaf, nullptr);
  write_pem(pki.key, nullptr, key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  // OpenSSL's default trust paths come from these variables, so they also steer code that never
  // sees client_context(), and child processes started later. The folder holds no hash-named
  // certificates, so the second variable adds no trusted authority.
  setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
  setenv("SSL_CERT_DIR", pki.dir.c_str(), 1);
  return pki;
}

// write() may take just part of the bytes, so the rest is sent in further rounds. A timeout or a
// closed peer gives false, with an unknown share already sent.
bool write_all(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t wrote = write(fd, bytes, n);
    if (wrote <= 0) return false;
    bytes += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Returns a connected socket that the caller closes, or -1. A source address makes the server see
// the connection as coming from there; its port stays 0, so the kernel picks one.
int connect_loopback(int port, const char* source = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return -1;
  }
  timeval guard = {kExchangeGuardMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  return fd;
}

// Built once and shared by all TLS connections of the process. It trusts the test authority alone,
// so a server showing another certificate fails the handshake.
SSL_CTX* client_context() {
  static SSL_CTX* context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(c, test_pki().ca.c_str(), nullptr);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  return context;
}

// In "HTTP/1.1 201 Created" offset 9 is the first digit and atoi stops at the space, giving 201.
// Without a blank line the whole text counts as head and the body stays empty.
Answer split_answer(const std::string& text) {
  Answer answer;
  answer.text = text;
  const std::size_t end = text.find("\r\n\r\n");
  answer.head = text.substr(0, end);
  if (end != std::string::npos) answer.body = text.substr(end + 4);
  if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) answer.status = std::atoi(text.c_str() + 9);
  return answer;
}

}  // namespace

void write_unrelated_key(const std::string& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  write_pem(path, nullptr, key);
  EVP_PKEY_free(key);
}

// The first call writes the files and changes the environment; the local static makes that happen
// once, even with several threads calling.
const TestPki& test_pki() {
  static const TestPki pki = make_pki();
  return pki;
}

// Just the folder exists afterwards; the database file itself is left for whoever opens the path.
std::string fresh_sqlite() { return make_temp_dir("sv_app_db") + "/results.db"; }

std::string Answer::header(const std::string& name) const {
  std::string lower_head = head;
  std::string lower_name = name + ":";
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the name to the start of a line, so "Location" does not match
  // inside "Content-Location". The first match wins.
  const std::size_t at = lower_head.find("\r\n" + lower_name);
  if (at == std::string::npos) return "";
  std::size_t start = at + 2 + lower_name.size();
  while (start < head.size() && head[start] == ' ') ++start;
  // The value is cut from the original head, so its case is kept. For the last header the search
  // gives npos, and substr then runs to the end.
  return head.substr(start, head.find("\r\n", start) - start);
}

LiveServer::LiveServer(const std::string& database, const ServerRun& run) {
  // A client writing to a server that was just killed must see an error,
  // not end the test process.
  signal(SIGPIPE, SIG_IGN);
  // Must come before the fork: the child inherits the trust variables this sets.
  const TestPki& pki = test_pki();
  // A PostgreSQL server's key would default to the working folder.
  const bool postgresql = database.starts_with("postgres");
  secret_file = postgresql ? make_temp_dir("sv_app_secret") + "/secret" : database + ".secret";
  stderr_file = make_temp_dir("sv_app_log") + "/stderr";
  // Port 0 lets the kernel choose a free port, so servers running side by side do not collide.
  std::vector<std::string> args = {SV_SERVER_BINARY, "--listen", "127.0.0.1:0", "--database",
                                   database};
  if (run.plain) {
    args.push_back("--plain-http");
  } else if (!run.own_tls) {
    args.insert(args.end(), {"--cert", pki.cert, "--key", pki.key});
  }
  if (postgresql) args.insert(args.end(), {"--secret-file", secret_file});
  args.insert(args.end(), run.args.begin(), run.args.end());
  // A wrapper becomes argv[0] and gets the server's command line as its arguments. execv does not
  // search PATH, so it must be given as a path, and pid is then the wrapper's process.
  args.insert(args.begin(), run.wrapper.begin(), run.wrapper.end());
  int out[2];
  // Close-on-exec drops both original ends in the started program; the copy dup2 puts on its
  // stdout stays open.
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::fflush(stdout);
  std::fflush(stderr);
  pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // With the parent's write end closed, a server that dies before printing ends the read at once
  // instead of using up the start guard.
  close(out[1]);
  // The server prints one line once it listens; its port is read from it.
  const int64_t deadline = now_ms() + kStartGuardMs;
  char chunk[256];
  while (start_output.find('\n') == std::string::npos && now_ms() < deadline) {
    pollfd entry = {out[0], POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(deadline - now_ms())) <= 0) break;
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    start_output.append(chunk, static_cast<std::size_t>(got));
  }
  close(out[0]);
  const std::size_t colon = start_output.rfind(':', start_output.find(" ("));
  if (start_output.find("listening on") != std::string::npos && colon != std::string::npos)
    port = std::atoi(start_output.c_str() + colon + 1);
}

LiveServer::~LiveServer() {
  if (pid > 0) kill_now();
}

// Returns the server's exit code, or -1 if it was not running, ended by a signal or had to be
// killed after the guard.
int LiveServer::stop() {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  const int64_t deadline = now_ms() + kStopGuardMs;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (now_ms() > deadline) {
      kill_now();
      return -1;
    }
    usleep(10000);
  }
  // Once reaped, the number may be given to another process; -1 keeps the destructor from killing
  // that one.
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Call it only while pid is positive: kill() with -1 signals every process the caller may signal.
// The wait reaps the child, so no zombie stays behind.
void LiveServer::kill_now() {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Reads until the server closes, so the request should ask for that; a connection kept open ends
// only at the read timeout. A failed connection or handshake gives an Answer with no text.
Answer http_exchange_pieces(int port, const std::vector<std::string>& pieces, int gap_ms, bool plain) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  SSL* ssl = nullptr;
  if (!plain) {
    ssl = SSL_new(client_context());
    static char kName[] = "localhost";
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, kName);
    // Makes the handshake check the certificate's name as well as its signer.
    SSL_set1_host(ssl, "localhost");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return {};
    }
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Between pieces the client waits, and stops sending once the server
    // has answered (or closed) meanwhile.
    if (i > 0 && gap_ms > 0) {
      pollfd entry = {fd, POLLIN, 0};
      if (poll(&entry, 1, gap_ms) != 0) break;
    }
    const std::string& piece = pieces[i];
    const bool sent = ssl != nullptr
                          ? SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) > 0
                          : write_all(fd, piece.data(), piece.size());
    // A failed send still goes on to the reading, since the server may have answered before it
    // closed.
    if (!sent) break;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const int got = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                   : static_cast<int>(read(fd, chunk, sizeof chunk));
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  // SSL_free takes null for a plain exchange, and it leaves a descriptor given by SSL_set_fd open,
  // hence the separate close.
  SSL_free(ssl);
  close(fd);
  return split_answer(text);
}

int connect_silently(int port) { return connect_loopback(port); }

int connect_from(int port, const std::string& source) {
  return connect_loopback(port, source.c_str());
}

// On success the caller owns both the SSL object and fd; on failure the object is freed, but fd
// stays open and is still the caller's.
SSL* start_tls(int fd) {
  SSL* ssl = SSL_new(client_context());
  static char kName[] = "localhost";
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, kName);
  SSL_set1_host(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) return ssl;
  SSL_free(ssl);
  return nullptr;
}

// The error code form keeps a process that ends meanwhile from throwing; one that is already gone
// counts as 0.
int open_descriptors(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// Waits for at least count descriptors. With ms = 20 it looks at 0, 10 and 20 ms and then gives
// up.
bool holds_descriptors(pid_t pid, int count, int ms) {
  for (int waited = 0; open_descriptors(pid) < count; waited += 10) {
    if (waited >= ms) return false;
    usleep(10000);
  }
  return true;
}

double process_cpu_ms(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024] = "";
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // After the name in parentheses: the state, then fields 4 to 13, then
  // utime and stime (fields 14 and 15 of proc(5)).
  const char* at = std::strrchr(text, ')');
  // The last parenthesis is the right one, because a process name may itself contain parentheses
  // and spaces.
  if (at == nullptr) return -1;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2)
    return -1;
  // Clock ticks to milliseconds: at 100 ticks a second, 250 ticks are 2500 ms.
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Answer http_exchange(int port, const std::string& bytes, bool plain) {
  return http_exchange_pieces(port, {bytes}, 0, plain);
}

std::string upload_request(const HostInfo& host, double score, uint64_t duration_ms) {
  RunSummary summary = {};
  summary.multicore_score = score;
  summary.duration_ms = duration_ms;
  char request[4096];
  const int length = format_request(request, sizeof request, "localhost", host, summary);
  if (length < 0) std::abort();
  return std::string(request, static_cast<std::size_t>(length));
}

// The number changes only the duration: 3 gives 3600003 ms. Tests send the same number again to
// meet the duplicate rule, and a new one to avoid it.
std::string numbered_upload(int i) {
  const HostInfo host = sample_host_info("Test CPU @ 3.00GHz", "Debian GNU/Linux 12", "g++ 12.2.0",
                                         8, 16, 32000);
  return upload_request(host, 12345.67, 3600000 + static_cast<uint64_t>(i));
}

// The request must contain the blank line that ends its headers.
std::string body_of(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

std::string created_id(const Answer& answer) {
  const std::string location = answer.header("Location");
  return location.starts_with("/results/") ? location.substr(9) : "";
}

// Checks the uploader's whole output and returns the result's id. The success line alone is
// accepted too and gives "".
std::string expect_uploaded(const std::string& out) {
  constexpr std::string_view kSuccess = "  Results uploaded successfully (HTTP 201).\n";
  EXPECT_TRUE(out.starts_with(kSuccess)) << out;
  if (out == kSuccess) return "";
  const std::string page = "  Result page: https://localhost/results/";
  const std::size_t at = out.find(page);
  EXPECT_EQ(at, kSuccess.size()) << out;
  if (at != kSuccess.size()) return "";
  const std::string id = out.substr(at + page.size(), 13);
  const std::string rest = out.substr(at + page.size() + 13);
  const std::string removal = "\n  To remove it later: https://localhost/results/" + id + "/remove?token=";
  EXPECT_TRUE(rest.starts_with(removal)) << out;
  // 32 characters of token and the final newline; only their number is checked.
  EXPECT_EQ(rest.size(), removal.size() + 32 + 1) << out;
  return id;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plain text search, not a parser: it needs no space after the colon, takes the first match,
// ends at the next quote and leaves escapes as they are. A missing name or a value that is not a
// string gives "".
std::string json_text(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return body.substr(start, body.find('"', start) - start);
}

// The whole of a chunked body; false unless it is well formed and ends
// with the last chunk.
bool unchunk(const std::string& body, std::string* out) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos || line_end == at) return false;
    char* end = nullptr;
    const unsigned long size = std::strtoul(body.c_str() + at, &end, 16);
    // The hexadecimal size must fill its line, so a chunk extension is refused.
    if (end != body.c_str() + line_end) return false;
    at = line_end + 2;
    // After the last chunk just one empty line may follow; trailers or further bytes give false.
    if (size == 0) return body.compare(at, std::string::npos, "\r\n") == 0;
    if (at + size + 2 > body.size() || body.compare(at + size, 2, "\r\n") != 0) return false;
    out->append(body, at, size);
    // In "3\r\nabc\r\n0\r\n\r\n" the data starts at 3 and the next size line at 3 + 3 + 2 = 8.
    // Chunks already appended stay in out even if a later one is malformed.
    at += size + 2;
  }
}

std::string http_request(const std::string& method, const std::string& target,
                         const std::string& form) {
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!form.empty())
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n";
  return text + "\r\n" + form;
}
