// The upload parser and validator on arbitrary bytes: never crash, never
// accept a text over its limit or holding a control byte the benchmark
// cannot send, and read back exactly what the benchmark's formatter wrote.
// Two inputs in one: the first byte chooses whether the rest is a body to
// parse, or the fields of a host for the benchmark's own formatter followed
// by edits to the body it makes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "request.h"
#include "submit/submit.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool sendable(const std::string& text, std::size_t limit) {
  if (text.size() > limit) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') return false;
  }
  return true;
}

// The body's form, transcribed independently of the parser.
std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

std::string formatted(const Submission& s) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%.2f", s.score);
  return "{\"cpu\":\"" + escaped(s.cpu) + "\",\"cpu_cores\":" + std::to_string(s.cpu_cores) +
         ",\"cpu_threads\":" + std::to_string(s.cpu_threads) +
         ",\"memory_mb\":" + std::to_string(s.memory_mb) + ",\"operating_system\":\"" +
         escaped(s.operating_system) + "\",\"compiler\":\"" + escaped(s.compiler) +
         "\",\"sarvolin_version\":\"" + escaped(s.sarvolin_version) + "\",\"score\":" + numbers +
         ",\"duration_ms\":" + std::to_string(s.duration_ms) + "}";
}

void parse_body(std::string_view body) {
  Submission s;
  const Rejection r = read_submission(body, &s);
  check(r.status == 0 || r.status == 400 || r.status == 422);
  check(r.field != nullptr && r.rule != nullptr);
  const std::string json = rejection_json(r);
  check(json.front() == '{' && json.back() == '}');
  if (r.status == 400) return;
  check(sendable(s.cpu, 255) && sendable(s.operating_system, 255) &&
        sendable(s.compiler, 127) && s.sarvolin_version.size() <= 31);
  check(std::isfinite(s.score));
  if (r.status == 0) check(s.score > 0 && s.score <= 1e9 && s.cpu_cores >= 1);
  // Every accepted body is the one canonical text of its values, as long
  // as the score has few enough digits for a double to keep them all and
  // the duration was not beyond int64's range.
  if (std::fabs(s.score) < 1e12 && s.duration_ms != INT64_MAX) check(formatted(s) == body);
}

// A text as the benchmark sends it: escaping drops the other control bytes.
std::string sent(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) >= 0x20 || *p == '\n' || *p == '\r' || *p == '\t')
      out.push_back(*p);
  return out;
}

// Splits `data` at zero bytes into the three texts, then the numbers.
void format_and_parse(const uint8_t* data, std::size_t size) {
  HostInfo host = {};
  char* texts[] = {host.cpu, host.operating_system, host.compiler};
  const std::size_t sizes[] = {sizeof host.cpu, sizeof host.operating_system, sizeof host.compiler};
  std::size_t at = 0;
  for (int t = 0; t < 3; ++t) {
    std::size_t n = 0;
    while (at < size && data[at] != 0) {
      if (n + 1 < sizes[t]) texts[t][n++] = static_cast<char>(data[at]);
      ++at;
    }
    ++at;
  }
  int64_t numbers[4] = {};
  for (int64_t& number : numbers) {
    for (int k = 0; k < 8 && at < size; ++k) number = number << 8 | data[at++];
  }
  host.cpu_cores = numbers[0];
  host.cpu_threads = numbers[1];
  host.memory_mb = numbers[2];
  const RunSummary summary = {static_cast<double>(numbers[3] % 100000000000) / 7.0, 0,
                              static_cast<uint64_t>(numbers[3])};
  char request[4096];
  const int length = format_request(request, sizeof request, "fuzz.example", host, summary);
  check(length > 0);
  const std::string text(request, static_cast<std::size_t>(length));
  const std::string body = text.substr(text.find("\r\n\r\n") + 4);
  Submission s;
  const Rejection r = parse_submission(body, &s);
  check(r.status == 0);
  check(s.cpu_cores == host.cpu_cores && s.cpu_threads == host.cpu_threads &&
        s.memory_mb == host.memory_mb);
  check(s.cpu == sent(host.cpu) && s.operating_system == sent(host.operating_system) &&
        s.compiler == sent(host.compiler));
  // The same body with a few bytes changed: deep in the grammar, where
  // random bytes seldom reach.
  std::string edited = body;
  for (std::size_t i = at; i + 2 < size; i += 3) {
    const std::size_t position = data[i + 1] % (edited.size() + 1);
    const char byte = static_cast<char>(data[i + 2]);
    switch (data[i] % 3) {
      case 0: edited.insert(position, 1, byte); break;
      case 1: if (position < edited.size()) edited.erase(position, 1); break;
      default: if (position < edited.size()) edited[position] = byte;
    }
  }
  parse_body(edited);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    format_and_parse(data + 1, size - 1);
  else
    parse_body(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
