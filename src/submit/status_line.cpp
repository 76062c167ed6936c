// Reads "HTTP/%*s %d" as sscanf would: the exact prefix, then the version
// (any blanks before it skipped, then a run of non-blanks), blanks, and a
// decimal integer with an optional sign. Written out rather than left to
// sscanf, whose %d has no defined result for a number beyond an int; such a
// number reads as no status at all.

#include "submit/status_line.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kFirstSuccessStatus = 200;
constexpr int kLastSuccessStatus = 299;
constexpr int kDecimalBase = 10;

// The C locale's white space, as the pattern's blanks match it.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_blanks(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

}  // namespace

int parse_status(const char* response) {
  static constexpr char kPrefix[] = "HTTP/";
  if (std::strncmp(response, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* p = skip_blanks(response + sizeof kPrefix - 1);
  if (*p == '\0') return 0;
  while (*p != '\0' && !is_blank(*p)) ++p;
  p = skip_blanks(p);

  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!is_digit(*p)) return 0;
  const int64_t largest = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
  int64_t magnitude = 0;
  for (; is_digit(*p); ++p) {
    magnitude = magnitude * kDecimalBase + (*p - '0');
    if (magnitude > largest) return 0;
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

bool is_success_status(int status) {
  return status >= kFirstSuccessStatus && status <= kLastSuccessStatus;
}
