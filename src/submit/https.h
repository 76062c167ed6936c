// One HTTPS POST: resolve, connect, verified TLS handshake, write the
// request, read the start of the reply and report its status. Every outcome
// is printed here; none ends the process.
#pragma once

// Limits on each wait, in milliseconds: connecting to one address, and each
// of the handshake, every write and the read.
struct UploadLimits {
  int connect_ms;
  int exchange_ms;
};

// Ten seconds is ample for a TCP connection to any reachable server; fifteen
// for each TLS step leaves room for a slow, distant server while a stalled
// one still gets the user their prompt back well within a minute.
inline constexpr UploadLimits kUploadLimits = {10000, 15000};

void https_post(const char* host, const char* port, const char* request,
                int length);

// The same with other limits, for tests that must not wait 15 seconds.
void https_post_bounded(const char* host, const char* port,
                        const char* request, int length,
                        const UploadLimits& limits);
