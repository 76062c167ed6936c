// The host probe: the processor count it is given, three optional system
// files, and the compiler's own version text. probe_host_at only reads each
// file whole; the parsers cut the text into the pieces a line-by-line read
// with a fixed buffer would make (next_line_piece) and hand each piece to a
// line handler, which holds the rules.

#include "host/host_info.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

namespace {

constexpr const char* kDefaultCpu = "x86-64";
constexpr const char* kDefaultOperatingSystem = "Linux";

// A piece holds at most one byte less than its buffer: a longer line
// arrives in pieces, and each piece is handled as a line of its own.
constexpr std::size_t kCpuinfoLineBuffer = 512;
constexpr std::size_t kOsReleaseLineBuffer = 512;
constexpr std::size_t kMeminfoLineBuffer = 256;

// The first read of a file; /proc files report no size, so the buffer
// doubles until the whole text fits.
constexpr std::size_t kFirstReadBytes = 64 * 1024;

constexpr std::size_t kMaxCorePairs = 1024;  // more pairs are not counted
constexpr int32_t kIdNotSeen = -1;
constexpr int kDecimal = 10;
constexpr int64_t kKibPerMib = 1024;

constexpr const char* kMemTotalKey = "MemTotal:";
constexpr const char* kPrettyNameKey = "PRETTY_NAME=";

struct CorePair {
  int32_t physical_id;
  int32_t core_id;
};

// The distinct (physical id, core id) pairs in order of first appearance,
// and the two ids of the pair being assembled. The ids of one pair may be
// far apart: a pending id waits through any number of other lines.
struct CpuinfoScan {
  CorePair core_pairs[kMaxCorePairs];
  std::size_t pair_count;
  int32_t pending_physical_id;
  int32_t pending_core_id;
};

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Copies at most capacity - 1 characters and always terminates.
void copy_text(char* destination, std::size_t capacity, const char* source) {
  const std::size_t length = strnlen(source, capacity - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

// Like atoi: optional white space and sign, digits up to the first other
// character, 0 without digits. strtol saturates instead of overflowing, and
// the narrowing keeps the low 32 bits, as atoi does on this platform.
int32_t read_id(const char* value) {
  return static_cast<int32_t>(std::strtol(value, nullptr, kDecimal));
}

bool is_model_key(const char* key) {
  return std::strcmp(key, "model name") == 0 || std::strcmp(key, "Processor") == 0 ||
         std::strcmp(key, "cpu") == 0;
}

bool has_pair(const CpuinfoScan& scan, CorePair pair) {
  for (std::size_t i = 0; i < scan.pair_count; ++i) {
    if (scan.core_pairs[i].physical_id == pair.physical_id &&
        scan.core_pairs[i].core_id == pair.core_id)
      return true;
  }
  return false;
}

// Once both ids are known the pair is recorded (unless already known or the
// table is full) and assembly starts over.
void complete_pending_pair(CpuinfoScan* scan) {
  if (scan->pending_physical_id < 0 || scan->pending_core_id < 0) return;
  const CorePair pair = {scan->pending_physical_id, scan->pending_core_id};
  if (!has_pair(*scan, pair) && scan->pair_count < kMaxCorePairs)
    scan->core_pairs[scan->pair_count++] = pair;
  scan->pending_physical_id = kIdNotSeen;
  scan->pending_core_id = kIdNotSeen;
}

// One line (or piece of a line) of /proc/cpuinfo; `line` is cut in place.
void handle_cpuinfo_line(char* line, HostInfo* host, CpuinfoScan* scan) {
  char* colon = std::strchr(line, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  char* key = line;
  char* value = colon + 1;
  trim(key);
  trim(value);

  // Whichever model line comes first wins, except that a first value equal
  // to the default does not keep a later, real model name out.
  if (is_model_key(key)) {
    if (std::strcmp(host->cpu, kDefaultCpu) == 0) copy_text(host->cpu, sizeof host->cpu, value);
  } else if (std::strcmp(key, "physical id") == 0) {
    scan->pending_physical_id = read_id(value);
  } else if (std::strcmp(key, "core id") == 0) {
    scan->pending_core_id = read_id(value);
  }
  complete_pending_pair(scan);
}

// The number after "MemTotal:" in kB, as mebibytes rounded toward zero.
bool handle_meminfo_line(char* line, HostInfo* host) {
  const std::size_t key_length = std::strlen(kMemTotalKey);
  if (std::strncmp(line, kMemTotalKey, key_length) != 0) return false;
  const char* number = line + key_length;
  char* end = nullptr;
  const long kib = std::strtol(number, &end, kDecimal);
  if (end == number) return false;  // no digits: not the line looked for
  host->memory_mb = static_cast<int64_t>(kib) / kKibPerMib;
  return true;
}

// Trimming comes first, so white space inside the quotes stays. A closing
// quote goes only with an opening one.
void remove_double_quotes(char* value) {
  if (value[0] != '"') return;
  std::memmove(value, value + 1, std::strlen(value + 1) + 1);
  const std::size_t length = std::strlen(value);
  if (length > 0 && value[length - 1] == '"') value[length - 1] = '\0';
}

// The first PRETTY_NAME line settles the name, even when its value is empty.
bool handle_os_release_line(char* line, HostInfo* host) {
  const std::size_t key_length = std::strlen(kPrettyNameKey);
  if (std::strncmp(line, kPrettyNameKey, key_length) != 0) return false;
  char* value = line + key_length;
  trim(value);
  remove_double_quotes(value);
  copy_text(host->operating_system, sizeof host->operating_system, value);
  return true;
}

// Hands the pieces of `text`, cut for a buffer of `LineBuffer` bytes, to
// `handle` until it reports the line it was looking for.
template <std::size_t LineBuffer>
void parse_until_found(std::string_view text, bool (*handle)(char* line, HostInfo* host),
                       HostInfo* host) {
  char line[LineBuffer];
  while (next_line_piece(&text, line, sizeof line)) {
    if (handle(line, host)) return;
  }
}

// A file's whole text in one heap buffer, or nothing if it cannot be opened.
struct FileText {
  char* bytes;
  std::size_t size;
};

// A read error ends the text as the end of the file does.
bool read_whole_file(const char* path, FileText* text) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  std::size_t capacity = kFirstReadBytes;
  text->bytes = alloc_aligned_as<char>(capacity);
  text->size = 0;
  for (;;) {
    text->size += std::fread(text->bytes + text->size, 1, capacity - text->size, file);
    if (text->size < capacity) break;
    char* larger = alloc_aligned_as<char>(2 * capacity);
    std::memcpy(larger, text->bytes, text->size);
    free_aligned(text->bytes);
    text->bytes = larger;
    capacity *= 2;
  }
  std::fclose(file);
  return true;
}

void parse_file(const char* path, void (*parse)(std::string_view text, HostInfo* host),
                HostInfo* host) {
  FileText text;
  if (!read_whole_file(path, &text)) return;
  parse(std::string_view(text.bytes, text.size), host);
  free_aligned(text.bytes);
}

}  // namespace

bool next_line_piece(std::string_view* text, char* line, std::size_t capacity) {
  if (text->empty()) return false;
  const std::size_t most = capacity - 1;
  const std::size_t line_feed = text->substr(0, most).find('\n');
  const std::size_t length =
      line_feed == std::string_view::npos ? std::min(most, text->size()) : line_feed + 1;
  std::memcpy(line, text->data(), length);
  line[length] = '\0';
  text->remove_prefix(length);
  return true;
}

void parse_cpuinfo(std::string_view text, HostInfo* host) {
  CpuinfoScan scan;
  scan.pair_count = 0;
  scan.pending_physical_id = kIdNotSeen;
  scan.pending_core_id = kIdNotSeen;
  char line[kCpuinfoLineBuffer];
  while (next_line_piece(&text, line, sizeof line)) handle_cpuinfo_line(line, host, &scan);
  if (scan.pair_count > 0) host->cpu_cores = static_cast<int64_t>(scan.pair_count);
}

void parse_meminfo(std::string_view text, HostInfo* host) {
  parse_until_found<kMeminfoLineBuffer>(text, handle_meminfo_line, host);
}

void parse_os_release(std::string_view text, HostInfo* host) {
  parse_until_found<kOsReleaseLineBuffer>(text, handle_os_release_line, host);
}

// Zero-filled first, so every text field is zero-padded to its end.
HostInfo default_host_info(int64_t logical_processors) {
  HostInfo host;
  std::memset(&host, 0, sizeof host);
  host.cpu_cores = logical_processors;
  host.cpu_threads = logical_processors;
  host.memory_mb = 0;
  copy_text(host.cpu, sizeof host.cpu, kDefaultCpu);
  copy_text(host.operating_system, sizeof host.operating_system, kDefaultOperatingSystem);
  // The build, not the host. __VERSION__ is GCC's version string; clang
  // predefines its own text there ("Debian Clang 14.0.6"), which names the
  // real compiler after the fixed prefix and is kept as it is.
  std::snprintf(host.compiler, sizeof host.compiler, "GCC %s", __VERSION__);
  return host;
}

HostInfo probe_host_at(int64_t logical_processors, const HostPaths& paths) {
  HostInfo host = default_host_info(logical_processors);
  parse_file(paths.cpuinfo, parse_cpuinfo, &host);
  parse_file(paths.meminfo, parse_meminfo, &host);
  parse_file(paths.os_release, parse_os_release, &host);
  return host;
}

HostInfo probe_host(int64_t logical_processors) {
  return probe_host_at(logical_processors, kSystemHostPaths);
}

void trim(char* text) {
  if (is_white_space(text[0])) {
    const char* first = text;
    while (is_white_space(*first)) ++first;
    std::memmove(text, first, std::strlen(first) + 1);
  }
  std::size_t length = std::strlen(text);
  while (length > 0 && is_white_space(text[length - 1])) text[--length] = '\0';
}
