// The request log's line and the request's counts.

#include "request_note.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "digest.h"
#include "handlers.h"
#include "log.h"
#include "metrics.h"
#include "routes.h"
#include "serve.h"

namespace {

constexpr std::size_t kMethodShown = 16;

}  // namespace

std::string utc_time_text(int64_t wall_ms) {
  const time_t seconds = static_cast<time_t>(wall_ms / 1000);
  tm parts;
  gmtime_r(&seconds, &parts);
  // Room for any int the fields could hold, which gmtime_r's never do.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(wall_ms % 1000));
  return text;
}

std::string client_digest(const App& app, const HttpRequest* request, std::string_view peer) {
  std::string address(peer);
  if (request != nullptr && !client_address(*request, std::string(peer), app.trust_proxy, &address))
    return "-";
  // Without a head behind the proxy, the peer is the proxy, no client.
  if (request == nullptr && app.trust_proxy) return "-";
  return hmac_sha256_hex(app.address_key, address).substr(0, kClientDigestDigits);
}

// The method is an HTTP token (the head parser took it as one), so it holds
// no blank or control byte; a long one is cut.
std::string request_log_line(int64_t wall_ms, std::string_view method, std::string_view route,
                             int status, int64_t duration_us, std::size_t bytes,
                             std::string_view client) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " status=%d ms=%" PRId64 ".%03" PRId64 " bytes=%zu",
                status, duration_us / 1000, duration_us % 1000, bytes);
  std::string line = "sarvolin-server: request: time=" + utc_time_text(wall_ms) + " method=";
  line += method.empty() ? std::string_view("-") : method.substr(0, kMethodShown);
  line += " route=";
  line += route;
  line += numbers;
  line += " client=";
  line += client;
  return line;
}

void note_request(const App& app, const RequestSeen& seen) {
  count_request(seen.route, seen.status, seen.duration_us);
  if (!request_log_on()) return;
  const std::string_view method =
      seen.request != nullptr ? std::string_view(seen.request->method) : std::string_view();
  const char* route = seen.route != nullptr ? seen.route->name : kUnreadRoute;
  write_request_line(request_log_line(wall_clock_ms(), method, route, seen.status,
                                      seen.duration_us, seen.bytes,
                                      client_digest(app, seen.request, seen.peer)));
}
