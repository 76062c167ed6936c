// The upload the server benchmarks send: the benchmark's own body shape,
// made distinct by `n` (the duration) so that no two are replays.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string bench_upload_body(uint64_t n) {
  char body[512];
  std::snprintf(body, sizeof body,
                "{\"cpu\":\"Bench CPU @ 3.00GHz\",\"cpu_cores\":8,\"cpu_threads\":16,"
                "\"memory_mb\":32000,\"operating_system\":\"Debian GNU/Linux 12\","
                "\"compiler\":\"g++ 12.2.0\",\"sarvolin_version\":\"0.1.2\","
                "\"score\":12345.67,\"duration_ms\":%llu}",
                static_cast<unsigned long long>(36000 + n));
  return body;
}

// The whole request, one per connection as the benchmark sends it.
inline std::string bench_upload_request(uint64_t n) {
  const std::string body = bench_upload_body(n);
  return "POST /api/v1/submissions HTTP/1.1\r\nHost: localhost:443\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
