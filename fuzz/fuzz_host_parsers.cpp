// parse_cpuinfo, parse_meminfo and parse_os_release on arbitrary bytes: the
// pieces are cut exactly as the C library's fgets cuts the same bytes read
// from a stream, and each parser's result equals an independent
// transcription of its rules over those fgets pieces (with sscanf for the
// MemTotal number and atoi for the ids). Nothing reads past the text.

#include <stdio.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_info.h"

namespace {

constexpr int64_t kThreads = 3;
constexpr int kCpuinfoBuffer = 512;
constexpr int kMeminfoBuffer = 256;
constexpr int kOsReleaseBuffer = 512;
constexpr int kSmallestBuffer = 2;  // one byte and the terminator
constexpr int kSmallBuffers = 32;
constexpr std::size_t kTextField = 255;
constexpr std::size_t kMaxPairs = 1024;
const char* const kWhiteSpace = " \t\n\v\f\r";

struct Piece {
  std::string text;  // as a C string sees the buffer: up to its first zero byte
  long end;          // where the next piece starts
};

std::vector<Piece> fgets_pieces(const uint8_t* data, std::size_t size, int capacity) {
  std::vector<Piece> pieces;
  if (size == 0) return pieces;
  std::vector<char> storage(data, data + size);
  FILE* stream = fmemopen(storage.data(), size, "r");
  if (stream == nullptr) std::abort();
  std::vector<char> line(static_cast<std::size_t>(capacity));
  while (std::fgets(line.data(), capacity, stream) != nullptr)
    pieces.push_back({line.data(), std::ftell(stream)});
  std::fclose(stream);
  return pieces;
}

void check_pieces(std::string_view text, const std::vector<Piece>& expected, int capacity) {
  std::vector<char> line(static_cast<std::size_t>(capacity));
  std::string_view rest = text;
  std::size_t count = 0;
  while (next_line_piece(&rest, line.data(), line.size())) {
    if (count >= expected.size()) std::abort();  // a piece fgets does not make
    if (expected[count].text != line.data()) std::abort();
    if (expected[count].end != static_cast<long>(text.size() - rest.size())) std::abort();
    ++count;
  }
  if (count != expected.size()) std::abort();
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

struct Expected {
  std::string cpu = "x86-64";
  std::string operating_system = "Linux";
  int64_t cpu_cores = kThreads;
  int64_t memory_mb = 0;
  bool memory_defined = true;  // false where sscanf's reading saturated
};

void expect_cpuinfo(const std::vector<Piece>& pieces, Expected* expected) {
  std::vector<std::pair<int, int>> pairs;
  int physical = -1;
  int core = -1;
  for (const Piece& piece : pieces) {
    const std::size_t colon = piece.text.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trimmed(piece.text.substr(0, colon));
    const std::string value = trimmed(piece.text.substr(colon + 1));
    if (key == "model name" || key == "Processor" || key == "cpu") {
      if (expected->cpu == "x86-64") expected->cpu = value.substr(0, kTextField);
    } else if (key == "physical id") {
      physical = std::atoi(value.c_str());
    } else if (key == "core id") {
      core = std::atoi(value.c_str());
    }
    if (physical < 0 || core < 0) continue;
    bool known = false;
    for (const auto& pair : pairs) known = known || pair == std::make_pair(physical, core);
    if (!known && pairs.size() < kMaxPairs) pairs.emplace_back(physical, core);
    physical = -1;
    core = -1;
  }
  if (!pairs.empty()) expected->cpu_cores = static_cast<int64_t>(pairs.size());
}

void expect_meminfo(const std::vector<Piece>& pieces, Expected* expected) {
  for (const Piece& piece : pieces) {
    long kib = 0;
    if (std::sscanf(piece.text.c_str(), "MemTotal: %ld", &kib) != 1) continue;
    expected->memory_defined = kib != LONG_MAX && kib != LONG_MIN;
    expected->memory_mb = kib / 1024;
    return;
  }
}

void expect_os_release(const std::vector<Piece>& pieces, Expected* expected) {
  const std::string key = "PRETTY_NAME=";
  for (const Piece& piece : pieces) {
    if (piece.text.compare(0, key.size(), key) != 0) continue;
    std::string value = trimmed(piece.text.substr(key.size()));
    if (!value.empty() && value.front() == '"') {
      value.erase(0, 1);
      if (!value.empty() && value.back() == '"') value.pop_back();
    }
    expected->operating_system = value.substr(0, kTextField);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An exact-size copy, so a read past the text's end is caught.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  const std::vector<Piece> cpuinfo_pieces = fgets_pieces(data, size, kCpuinfoBuffer);
  const std::vector<Piece> meminfo_pieces = fgets_pieces(data, size, kMeminfoBuffer);
  check_pieces(text, cpuinfo_pieces, kCpuinfoBuffer);
  check_pieces(text, meminfo_pieces, kMeminfoBuffer);
  // Short inputs seldom hold a 255-byte line; a small buffer, chosen by the
  // first byte, puts the same piece boundaries within their reach.
  if (size > 0) {
    const int small = kSmallestBuffer + data[0] % kSmallBuffers;
    check_pieces(text, fgets_pieces(data, size, small), small);
  }

  Expected expected;
  expect_cpuinfo(cpuinfo_pieces, &expected);
  expect_meminfo(meminfo_pieces, &expected);
  expect_os_release(fgets_pieces(data, size, kOsReleaseBuffer), &expected);

  const HostInfo defaults = default_host_info(kThreads);
  HostInfo host = defaults;
  parse_cpuinfo(text, &host);
  parse_meminfo(text, &host);
  parse_os_release(text, &host);

  if (expected.cpu != host.cpu) std::abort();
  if (expected.cpu_cores != host.cpu_cores) std::abort();
  if (expected.memory_defined && expected.memory_mb != host.memory_mb) std::abort();
  if (expected.operating_system != host.operating_system) std::abort();
  if (host.cpu_threads != kThreads) std::abort();
  if (std::memcmp(host.compiler, defaults.compiler, sizeof host.compiler) != 0) std::abort();
  return 0;
}
