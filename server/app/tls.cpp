// TLS set-up with OpenSSL. The development authority and certificate are
// made with the library's own calls, so no openssl command is needed.

#include "tls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr long kCaDays = 3650;
constexpr long kLeafDays = 397;  // what browsers accept for a server certificate
constexpr long kSecondsPerDay = 86400;
constexpr long kBackdateSeconds = 3600;
// TLS 1.2 offers only forward-secret key exchange with an AEAD cipher;
// TLS 1.3's own suites are all of that kind already.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

EVP_PKEY* new_p256_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

bool add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

bool random_serial(X509* certificate) {
  BIGNUM* number = BN_new();
  const bool made = number != nullptr && BN_rand(number, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(number);
  return made;
}

// The authority when `issuer` is null (self-signed), else a server
// certificate signed by it.
X509* make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* certificate = X509_new();
  if (certificate == nullptr) return nullptr;
  const long days = issuer == nullptr ? kCaDays : kLeafDays;
  bool ok = X509_set_version(certificate, X509_VERSION_3) == 1 && random_serial(certificate) &&
            X509_gmtime_adj(X509_getm_notBefore(certificate), -kBackdateSeconds) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate), days * kSecondsPerDay) != nullptr &&
            X509_set_pubkey(certificate, key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                       0) == 1;
  X509* signer = issuer != nullptr ? issuer : certificate;
  ok = ok && X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    ok = ok && add_extension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(certificate, &context, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_extension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(certificate, &context, NID_key_usage, "critical,digitalSignature") &&
         add_extension(certificate, &context, NID_ext_key_usage, "serverAuth") &&
         add_extension(certificate, &context, NID_subject_alt_name,
                       "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         add_extension(certificate, &context, NID_authority_key_identifier, "keyid");
  }
  ok = ok && X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

// Keys are written 0600 from the start; certificates are public.
std::FILE* open_for_writing(const std::string& path, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}

bool write_key(const std::string& path, EVP_PKEY* key) {
  std::FILE* file = open_for_writing(path, 0600);
  if (file == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(file) == 0 && ok;
}

bool write_certificates(const std::string& path, X509* first, X509* second) {
  std::FILE* file = open_for_writing(path, 0644);
  if (file == nullptr) return false;
  bool ok = PEM_write_X509(file, first) == 1;
  if (second != nullptr) ok = ok && PEM_write_X509(file, second) == 1;
  return std::fclose(file) == 0 && ok;
}

bool make_dev_tls(const DevTlsFiles& files, const std::string& dir, std::string* error) {
  EVP_PKEY* ca_key = new_p256_key();
  EVP_PKEY* leaf_key = new_p256_key();
  X509* ca = ca_key != nullptr ? make_certificate("sarvolin development CA", ca_key, nullptr, nullptr)
                               : nullptr;
  X509* leaf = ca != nullptr && leaf_key != nullptr
                   ? make_certificate("localhost", leaf_key, ca, ca_key)
                   : nullptr;
  bool ok = leaf != nullptr;
  if (!ok) *error = "cannot make the development certificates: " + openssl_error();
  // The CA's key is not kept: nothing else is ever signed with it, so a
  // copy of ca.pem trusted somewhere can vouch for this one certificate only.
  ok = ok && write_certificates(files.ca_cert, ca, nullptr) && write_key(files.key, leaf_key) &&
       write_certificates(files.cert, leaf, nullptr);
  if (leaf != nullptr && !ok) *error = "cannot write the development certificates in " + dir;
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  return ok;
}

}  // namespace

SSL_CTX* make_server_context(OSSL_LIB_CTX* library, const std::string& cert_file,
                             const std::string& key_file, std::string* error) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
  if (context == nullptr) {
    *error = "cannot create a TLS context: " + openssl_error();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Each upload is one short connection, so resumption buys nothing and
  // would only hold memory and a ticket key: no session cache, no tickets
  // in either version. Renegotiation, a way to make the server redo a
  // handshake's work at will, is refused too.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection keeps no read or write buffer: memory per held
  // connection is what bounds how many the server can hold.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(context, kTls12Suites) != 1) {
    *error = "cannot choose the TLS 1.2 suites: " + openssl_error();
  } else if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1) {
    *error = "cannot use certificate " + cert_file + ": " + openssl_error();
  } else if (SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot use key " + key_file + ": " + openssl_error();
  } else if (SSL_CTX_check_private_key(context) != 1) {
    *error = "key " + key_file + " does not belong to certificate " + cert_file;
  } else {
    return context;
  }
  SSL_CTX_free(context);
  return nullptr;
}

DevTlsFiles dev_tls_files(const std::string& dir) {
  return {dir + "/ca.pem", dir + "/localhost.pem", dir + "/localhost.key"};
}

bool ensure_dev_tls(const std::string& dir, std::string* error) {
  const DevTlsFiles files = dev_tls_files(dir);
  if (file_exists(files.ca_cert) && file_exists(files.cert) && file_exists(files.key)) return true;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  return make_dev_tls(files, dir, error);
}
