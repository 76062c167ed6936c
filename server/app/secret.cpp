// The address-hash key file. Whoever can read it can tell which stored
// results came from one address, and whoever can replace it can make the
// hashes of one address change: so it is read only from a regular file of
// the owner's alone, opened without following a link and judged by what
// was opened, never by a second look at the name.

#include "secret.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMinKeyText = 32;
// A key file is one line; anything much longer is some other file.
constexpr std::size_t kMaxFileBytes = 4096;
// A start that finds the file missing makes it, and one that loses that
// race to another start reads the winner's. Only someone removing the file
// as fast as it appears sends a start round again, so a few rounds do.
constexpr int kAttempts = 3;
constexpr mode_t kOpenToOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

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
    if (out->size() > kMaxFileBytes) return false;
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

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new name is durable only once its folder is.
bool sync_folder(const std::string& path) {
  const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

// Why the opened file may not hold the key; "" when it may.
std::string unfit_reason(const struct stat& info) {
  if (!S_ISREG(info.st_mode))
    return std::string("is ") + kind_of(info.st_mode) + ", not a regular file";
  if ((info.st_mode & kOpenToOthers) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("may be read or written by group or others (mode ") + mode +
           "): chmod 600 it";
  }
  return "";
}

bool read_secret(int fd, const std::string& path, std::string* key, std::string* error) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = "cannot read secret file " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string unfit = unfit_reason(info);
  if (!unfit.empty()) {
    *error = "secret file " + path + " " + unfit;
    return false;
  }
  std::string text;
  if (!read_all(fd, &text)) {
    *error = "cannot read secret file " + path + ": not one line of at most 4096 bytes";
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() < kMinKeyText) {
    *error = "secret file " + path + " does not hold a key (at least 32 characters)";
    return false;
  }
  *key = text;
  return true;
}

std::string open_failure(const std::string& path, int open_errno) {
  struct stat info;
  if (open_errno == ELOOP && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    return "secret file " + path + " is a symbolic link: name the file itself";
  return "cannot open secret file " + path + ": " + std::strerror(open_errno);
}

// Non-blocking, so that a named pipe is refused rather than waited on.
int open_secret(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

enum class Made { yes, already_there, failed };

// The key is written whole under a draft name and only then linked to its
// own: a link, unlike a rename, never replaces, so of two starts making the
// file at once one key wins and both use it, and no start ever reads half
// of one.
Made create_secret(const std::string& path, std::string* key, std::string* error) {
  unsigned char bytes[kKeyBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    *error = "cannot draw random bytes for the address-hash key";
    return Made::failed;
  }
  std::string draft = path + ".new-XXXXXX";
  const int fd = mkostemp(draft.data(), O_CLOEXEC);  // 0600, never an existing name
  if (fd < 0) {
    *error = "cannot create secret file " + path + ": " + std::strerror(errno);
    return Made::failed;
  }
  const std::string text = hex(bytes, sizeof bytes);
  bool done = write_all(fd, text + "\n") && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  if (done) {
    done = link(draft.c_str(), path.c_str()) == 0;
    saved = errno;
  }
  unlink(draft.c_str());
  if (!done && saved == EEXIST) return Made::already_there;
  if (done && !sync_folder(path)) {
    done = false;
    saved = errno;
  }
  if (!done) {
    *error = "cannot write secret file " + path + ": " + std::strerror(saved);
    return Made::failed;
  }
  *key = text;
  return Made::yes;
}

}  // namespace

bool load_or_create_secret(const std::string& path, std::string* key, std::string* error) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = open_secret(path);
    if (fd >= 0) {
      const bool read_ok = read_secret(fd, path, key, error);
      close(fd);
      return read_ok;
    }
    if (errno != ENOENT) {
      *error = open_failure(path, errno);
      return false;
    }
    const Made made = create_secret(path, key, error);
    if (made != Made::already_there) return made == Made::yes;
  }
  *error = "secret file " + path + " disappears as soon as it is made";
  return false;
}

bool load_secret(const std::string& path, std::string* key, std::string* error) {
  const int fd = open_secret(path);
  if (fd < 0) {
    *error = errno == ENOENT ? "secret file " + path +
                                   " does not exist: name the server's own (--secret-file)"
                             : open_failure(path, errno);
    return false;
  }
  const bool read_ok = read_secret(fd, path, key, error);
  close(fd);
  return read_ok;
}
