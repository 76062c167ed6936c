// The upload body parser: the nine members in their order, each in exactly
// the form the benchmark's formatter writes it. Accepting only those forms
// keeps one meaning for every body; a stock JSON parser would accept more
// (white space, \u escapes, exponents) and refuse the bytes 0x80-0xFF the
// benchmark copies through.

#include "request.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "text.h"

namespace {

// Text limits after unescaping: the benchmark's own field sizes.
constexpr std::size_t kCpuBytes = 255;
constexpr std::size_t kSystemBytes = 255;
constexpr std::size_t kCompilerBytes = 127;
constexpr std::size_t kVersionBytes = 31;

constexpr unsigned char kFirstPrintable = 0x20;

// 422 limits: values no run of the benchmark produces.
constexpr int64_t kMaxProcessors = 65536;
constexpr int64_t kMaxMemoryMb = int64_t{1} << 40;
constexpr double kMaxScore = 1e9;
// The shortest full run takes well over half a minute; a week bounds any
// run that ends at all.
constexpr int64_t kMinDurationMs = 36000;
constexpr int64_t kMaxDurationMs = int64_t{7} * 24 * 3600 * 1000;

constexpr Rejection kAccepted = {};

Rejection malformed(const char* field, const char* rule) { return {400, field, rule}; }

struct Cursor {
  const char* at;
  const char* end;
};

bool take_literal(Cursor* c, std::string_view literal) {
  if (static_cast<std::size_t>(c->end - c->at) < literal.size()) return false;
  if (std::string_view(c->at, literal.size()) != literal) return false;
  c->at += literal.size();
  return true;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The letter after a backslash that the benchmark writes, as the byte it
// stands for; 0 for any other letter.
char unescaped(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

Rejection take_string(Cursor* c, const char* field, std::size_t max_bytes, std::string* out) {
  if (!take_literal(c, "\"")) return malformed(field, "expected a string");
  out->clear();
  while (c->at < c->end) {
    const char ch = *c->at++;
    if (ch == '"') return kAccepted;
    if (static_cast<unsigned char>(ch) < kFirstPrintable)
      return malformed(field, "control byte in a string");
    char byte = ch;
    if (ch == '\\') {
      if (c->at == c->end) break;
      byte = unescaped(*c->at++);
      if (byte == 0) return malformed(field, "escape other than \\\" \\\\ \\n \\r \\t");
    }
    if (out->size() == max_bytes) return malformed(field, "text too long");
    out->push_back(byte);
  }
  return malformed(field, "unterminated string");
}

// The digits of an unsigned decimal without leading zeros: "0" or
// [1-9][0-9]*, as printf writes them. Leaves the cursor after them.
bool take_digits(Cursor* c, std::string_view* digits) {
  const char* start = c->at;
  while (c->at < c->end && is_digit(*c->at)) ++c->at;
  *digits = std::string_view(start, static_cast<std::size_t>(c->at - start));
  if (digits->empty()) return false;
  return digits->size() == 1 || digits->front() != '0';
}

// A signed integer as %ld prints it: no plus sign, no "-0", within int64.
Rejection take_integer(Cursor* c, const char* field, int64_t* out) {
  const bool negative = take_literal(c, "-");
  std::string_view digits;
  if (!take_digits(c, &digits)) return malformed(field, "expected an integer without leading zeros");
  if (negative && digits == "0") return malformed(field, "negative zero");
  uint64_t magnitude = 0;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!parse_integer(digits, 0, kMaxPositive + (negative ? 1 : 0), &magnitude))
    return malformed(field, "integer out of range");
  if (negative)
    *out = magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  else
    *out = static_cast<int64_t>(magnitude);
  return kAccepted;
}

// An unsigned integer as %llu prints it. One above int64's range is kept
// as int64's maximum, which the duration rule then refuses as impossible.
Rejection take_unsigned(Cursor* c, const char* field, int64_t* out) {
  std::string_view digits;
  if (!take_digits(c, &digits))
    return malformed(field, "expected an unsigned integer without leading zeros");
  uint64_t value = 0;
  if (!parse_integer(digits, 0, std::numeric_limits<uint64_t>::max(), &value))
    return malformed(field, "integer out of range");
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  *out = static_cast<int64_t>(value > kMaxPositive ? kMaxPositive : value);
  return kAccepted;
}

// A number as %.2f prints a finite double: -?(0|[1-9][0-9]*)\.[0-9]{2}.
// "-0.00" is a form %.2f makes (for a tiny negative), so it parses here and
// the score rule refuses it.
Rejection take_two_decimals(Cursor* c, const char* field, double* out) {
  const char* start = c->at;
  take_literal(c, "-");
  std::string_view digits;
  constexpr const char* kRule = "expected a number with exactly two decimals";
  if (!take_digits(c, &digits) || !take_literal(c, ".")) return malformed(field, kRule);
  for (int i = 0; i < 2; ++i) {
    if (c->at == c->end || !is_digit(*c->at)) return malformed(field, kRule);
    ++c->at;
  }
  const auto [end, error] = std::from_chars(start, c->at, *out);
  if (error != std::errc() || end != c->at || !std::isfinite(*out))
    return malformed(field, "number out of range");
  return kAccepted;
}

// The key of a member and its colon, with the comma or brace before it.
Rejection take_key(Cursor* c, const char* opener, const char* key) {
  const std::string expected = std::string(opener) + "\"" + key + "\":";
  if (!take_literal(c, expected)) return malformed(key, "key missing or out of order");
  return kAccepted;
}

bool version_is_dotted_digits(const std::string& version) {
  int dots = 0;
  bool digit_before = false;
  for (char ch : version) {
    if (is_digit(ch)) {
      digit_before = true;
    } else if (ch == '.' && digit_before) {
      ++dots;
      digit_before = false;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_before;
}

}  // namespace

Rejection parse_submission(std::string_view body, Submission* out) {
  if (body.empty()) return malformed("body", "empty body");
  Cursor c = {body.data(), body.data() + body.size()};
  Rejection r;
  Submission s;
  // One member after the other, stopping at the first fault.
  if (!accepted(r = take_key(&c, "{", "cpu"))) return r;
  if (!accepted(r = take_string(&c, "cpu", kCpuBytes, &s.cpu))) return r;
  if (!accepted(r = take_key(&c, ",", "cpu_cores"))) return r;
  if (!accepted(r = take_integer(&c, "cpu_cores", &s.cpu_cores))) return r;
  if (!accepted(r = take_key(&c, ",", "cpu_threads"))) return r;
  if (!accepted(r = take_integer(&c, "cpu_threads", &s.cpu_threads))) return r;
  if (!accepted(r = take_key(&c, ",", "memory_mb"))) return r;
  if (!accepted(r = take_integer(&c, "memory_mb", &s.memory_mb))) return r;
  if (!accepted(r = take_key(&c, ",", "operating_system"))) return r;
  if (!accepted(r = take_string(&c, "operating_system", kSystemBytes, &s.operating_system))) return r;
  if (!accepted(r = take_key(&c, ",", "compiler"))) return r;
  if (!accepted(r = take_string(&c, "compiler", kCompilerBytes, &s.compiler))) return r;
  if (!accepted(r = take_key(&c, ",", "sarvolin_version"))) return r;
  if (!accepted(r = take_string(&c, "sarvolin_version", kVersionBytes, &s.sarvolin_version))) return r;
  if (!accepted(r = take_key(&c, ",", "score"))) return r;
  if (!accepted(r = take_two_decimals(&c, "score", &s.score))) return r;
  if (!accepted(r = take_key(&c, ",", "duration_ms"))) return r;
  if (!accepted(r = take_unsigned(&c, "duration_ms", &s.duration_ms))) return r;
  if (!take_literal(&c, "}")) return malformed("body", "expected the end of the object");
  if (c.at != c.end) return malformed("body", "bytes after the object");
  *out = std::move(s);
  return kAccepted;
}

Rejection validate_submission(const Submission& s) {
  if (s.cpu_cores < 1 || s.cpu_cores > kMaxProcessors)
    return {422, "cpu_cores", "must be from 1 to 65536"};
  if (s.cpu_threads < 1 || s.cpu_threads > kMaxProcessors)
    return {422, "cpu_threads", "must be from 1 to 65536"};
  if (s.memory_mb < 0 || s.memory_mb > kMaxMemoryMb)
    return {422, "memory_mb", "must be from 0 to 2^40"};
  if (!std::isfinite(s.score) || s.score <= 0 || s.score > kMaxScore)
    return {422, "score", "must be positive and at most 1e9"};
  if (s.duration_ms < kMinDurationMs || s.duration_ms > kMaxDurationMs)
    return {422, "duration_ms", "must be from 36000 to 604800000"};
  if (!version_is_dotted_digits(s.sarvolin_version))
    return {422, "sarvolin_version", "must be digits.digits.digits"};
  return kAccepted;
}

Rejection read_submission(std::string_view body, Submission* out) {
  const Rejection r = parse_submission(body, out);
  return accepted(r) ? validate_submission(*out) : r;
}

std::string rejection_json(const Rejection& r) {
  std::string out = "{\"error\":";
  append_json_string(&out, r.rule);
  out += ",\"field\":";
  append_json_string(&out, r.field);
  out += "}";
  return out;
}
