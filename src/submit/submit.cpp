// The end of a run: the upload question and, on a yes, the JSON body and
// the HTTP request that https_post carries to the submission server.

#include "submit/submit.h"

#include <cstdio>
#include <cstring>

#include "submission_url.h"
#include "submit/https.h"

const char* const SUBMISSION_BASE_URL = SARVOLIN_SUBMISSION_URL_TEXT;

namespace {

// The answer keeps at most 15 characters of its line, as a 16-byte fgets
// buffer would.
constexpr int kAnswerBytes = 16;

constexpr char kUrlScheme[] = "https://";
constexpr const char* kSubmissionPort = "443";
// The built-in URL is the scheme and a host alone (the build checks this
// when it is configured), so the base path is empty and the request path is
// the API's own.
constexpr const char* kRequestPath = "/api/v1/submissions";

// Twice each text field of HostInfo, so that a field made only of
// characters that need escaping is never cut.
constexpr std::size_t kEscapedCpuBytes = 2 * sizeof(HostInfo::cpu);
constexpr std::size_t kEscapedSystemBytes = 2 * sizeof(HostInfo::operating_system);
constexpr std::size_t kEscapedCompilerBytes = 2 * sizeof(HostInfo::compiler);

// Room for the longest body the escaped fields and numbers can make.
constexpr int kBodyBytes = 2048;
// The whole request, head and body; one that is longer is never sent.
constexpr int kRequestBytes = 4096;

// The letter after the backslash for a byte that JSON escapes, 0 otherwise.
char escape_letter(unsigned char byte) {
  switch (byte) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

constexpr unsigned char kFirstPrintable = 32;

const char* submission_host(const char* base_url) { return base_url + sizeof kUrlScheme - 1; }

// The compact JSON object, its length, or -1 when it did not fit.
int format_body(char* body, const HostInfo& info, const RunSummary& summary) {
  char cpu[kEscapedCpuBytes];
  char operating_system[kEscapedSystemBytes];
  char compiler[kEscapedCompilerBytes];
  json_escape(info.cpu, cpu, sizeof cpu);
  json_escape(info.operating_system, operating_system, sizeof operating_system);
  json_escape(info.compiler, compiler, sizeof compiler);
  const int length = std::snprintf(
      body, kBodyBytes,
      "{\"cpu\":\"%s\",\"cpu_cores\":%ld,\"cpu_threads\":%ld,\"memory_mb\":%ld,"
      "\"operating_system\":\"%s\",\"compiler\":\"%s\",\"sarvolin_version\":\"%s\","
      "\"score\":%.2f,\"duration_ms\":%llu}",
      cpu, info.cpu_cores, info.cpu_threads, info.memory_mb, operating_system, compiler,
      kVersion, summary.multicore_score,
      static_cast<unsigned long long>(summary.duration_ms));
  return length >= 0 && length < kBodyBytes ? length : -1;
}

// Reads to the end of the current line (its line feed included) or of the
// input, and not a byte further.
void skip_rest_of_line(std::FILE* in) {
  int c;
  do c = std::getc(in);
  while (c != EOF && c != '\n');
}

}  // namespace

void json_escape(const char* source, char* destination, std::size_t capacity) {
  if (capacity == 0) return;
  std::size_t n = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
       *s != '\0' && n + 1 < capacity; ++s) {
    const char letter = escape_letter(*s);
    if (letter != 0) {
      // Half an escape would break the string, so the copy stops instead.
      if (n + 2 >= capacity) break;
      destination[n++] = '\\';
      destination[n++] = letter;
    } else if (*s >= kFirstPrintable) {
      destination[n++] = static_cast<char>(*s);
    }
  }
  destination[n] = '\0';
}

// Whatever of a long answer stays unread is not left behind: on a terminal
// it would wait in the input queue, and the user's shell would run it as a
// command once the program ends. fgets gives no count of what it read, and
// a null byte in the answer would hide its line feed, so the answer is
// read a character at a time as fgets would read it.
bool read_yes(std::FILE* in) {
  char answer[kAnswerBytes];
  std::size_t length = 0;
  int c = EOF;
  while (length + 1 < sizeof answer && (c = std::getc(in)) != EOF) {
    answer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (length == 0 || (c == EOF && std::ferror(in))) return false;
  if (c != '\n' && c != EOF) skip_rest_of_line(in);
  return answer[0] == 'y' || answer[0] == 'Y';
}

int format_request(char* request, std::size_t capacity, const char* host, const HostInfo& info,
                   const RunSummary& summary) {
  char body[kBodyBytes];
  const int body_length = format_body(body, info, summary);
  if (body_length < 0) return -1;
  const int length = std::snprintf(request, capacity,
                                   "POST %s HTTP/1.1\r\n"
                                   "Host: %s:%s\r\n"
                                   "Content-Type: application/json\r\n"
                                   "Content-Length: %d\r\n"
                                   "Connection: close\r\n"
                                   "\r\n"
                                   "%s",
                                   kRequestPath, host, kSubmissionPort, body_length, body);
  const bool fits = length >= 0 && static_cast<std::size_t>(length) < capacity &&
                    length < kRequestBytes;
  return fits ? length : -1;
}

void submit_result(const HostInfo& host, const RunSummary& summary) {
  submit_result_from(stdin, host, summary);
}

void submit_result_from(std::FILE* in, const HostInfo& host, const RunSummary& summary) {
  std::printf("  Upload this result to %s? [y/N] ", SUBMISSION_BASE_URL);
  std::fflush(stdout);
  if (!read_yes(in)) {
    std::fputs("  Result was not uploaded.\n", stdout);
    return;
  }
  const char* server = submission_host(SUBMISSION_BASE_URL);
  char request[kRequestBytes];
  const int length = format_request(request, sizeof request, server, host, summary);
  if (length < 0) return;
  https_post(server, kSubmissionPort, request, length);
}
