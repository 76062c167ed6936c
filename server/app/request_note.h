// What every answered request leaves behind: its counts in the metrics and,
// while the request log is on, one line there:
//   sarvolin-server: request: time=2027-01-03T10:11:12.345Z method=GET
//     route=leaderboard status=200 ms=1.234 bytes=5123 client=3fa9c1d2e4b5a6f7
// (one line), `ms` from the request read whole to its answer, `bytes` the
// answer's, head included. The client is a keyed digest, never the
// address: the first 16 hex digits of the keyed hash the store keeps of an
// uploader's address, so that the operator's command can list what one
// client uploaded (sarvolin-server uploads-from --digest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http.h"

struct App;
struct Route;

struct RequestSeen {
  const Route* route = nullptr;          // nullptr: refused before it was read whole
  const HttpRequest* request = nullptr;  // its head as far as it was read
  std::string_view peer;
  int status = 0;
  std::size_t bytes = 0;
  int64_t duration_us = 0;
};

// Counts the request and writes its line. Once per request, on its loop.
void note_request(const App& app, const RequestSeen& seen);

// The route name a request log line and the metrics give a request refused
// before it was read whole.
inline constexpr const char* kUnreadRoute = "unread";
// Hex digits of the client's digest.
inline constexpr std::size_t kClientDigestDigits = 16;

// The client's digest; "-" when the request names no client (behind the
// proxy, without a forwarded address).
std::string client_digest(const App& app, const HttpRequest* request, std::string_view peer);

// A wall-clock time as the request log writes it: 2027-01-03T10:11:12.345Z.
std::string utc_time_text(int64_t wall_ms);

// The line from its parts; `method` as sent (kept to its first 16 bytes).
std::string request_log_line(int64_t wall_ms, std::string_view method, std::string_view route,
                             int status, int64_t duration_us, std::size_t bytes,
                             std::string_view client);
