// The server's TLS context, and the development certificate authority that
// --dev-tls makes on first start.
#pragma once

#include <openssl/ssl.h>

#include <string>

struct TlsFiles {
  std::string cert;  // the certificate chain (PEM)
  std::string key;   // its private key (PEM)
};

// A server context holding the certificate chain and key (PEM files),
// checked to belong together; nullptr with `error` set. Made in `library`,
// or in the process's own when that is nullptr: contexts in libraries of
// their own share no locks and no reference counts with one another.
SSL_CTX* make_server_context(OSSL_LIB_CTX* library, const std::string& cert_file,
                             const std::string& key_file, std::string* error);

struct DevTlsFiles {
  std::string ca_cert;    // DIR/ca.pem: what clients trust (SSL_CERT_FILE)
  std::string cert;       // DIR/localhost.pem: the server's chain
  std::string key;        // DIR/localhost.key
};

DevTlsFiles dev_tls_files(const std::string& dir);

// Makes DIR (0700) with an ECDSA P-256 CA and a certificate for localhost,
// 127.0.0.1 and ::1 signed by it, unless they are there already. P-256
// keeps each handshake's signature cheap for the server.
bool ensure_dev_tls(const std::string& dir, std::string* error);
