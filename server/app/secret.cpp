// The address-hash key file. It is created with O_EXCL, so two servers
// starting at once agree on one key, and never with wider rights than 0600.

#include "secret.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstring>

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMinKeyText = 32;

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool read_all(int fd, std::string* out) {
  char chunk[512];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out->append(chunk, static_cast<std::size_t>(got));
    if (out->size() > 4096) return false;
  }
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool create_secret(const std::string& path, std::string* key, std::string* error) {
  unsigned char bytes[kKeyBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    *error = "cannot draw random bytes for the address-hash key";
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create secret file " + path + ": " + std::strerror(errno);
    return false;
  }
  *key = hex(bytes, sizeof bytes);
  const bool written = write_all(fd, *key + "\n") && fsync(fd) == 0;
  close(fd);
  if (!written) {
    unlink(path.c_str());
    *error = "cannot write secret file " + path;
    return false;
  }
  return true;
}

}  // namespace

bool load_or_create_secret(const std::string& path, std::string* key, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (create_secret(path, key, error)) return true;
    if (errno != EEXIST) return false;
    return load_or_create_secret(path, key, error);  // another start made it first
  }
  if (fd < 0) {
    *error = "cannot open secret file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  const bool read_ok = read_all(fd, &text);
  close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!read_ok || text.size() < kMinKeyText) {
    *error = "secret file " + path + " does not hold a key (at least 32 characters)";
    return false;
  }
  *key = text;
  return true;
}
