// One HTTPS POST: resolve, connect, verified TLS handshake, write the
// request, read the start of the reply and report its status, and after a
// success the result's page when the server names one. Every outcome is
// printed here; none ends the process.
#pragma once

// Limits on the waits, in milliseconds: connecting to any one address,
// connecting at all (every address tried in turn), and each of the
// handshake, sending the request and reading the reply.
struct UploadLimits {
  int per_address_ms;
  int connecting_ms;
  int exchange_ms;
};

// Ten seconds is ample for a TCP connection to any reachable server, and
// twenty bounds the walk through the addresses however many of them are
// dead. Fifteen for each TLS step leaves room for a slow, distant server.
// So a server that stalls at one step holds the user at most 20 s, and one
// that stalls at each step in turn 65 s (20 + 3 x 15); name resolution is
// left to the system resolver and its own time-outs.
inline constexpr UploadLimits kUploadLimits = {
    .per_address_ms = 10000, .connecting_ms = 20000, .exchange_ms = 15000};

void https_post(const char* host, const char* port, const char* request,
                int length);

// The same with other limits, for tests that must not wait 15 seconds.
void https_post_bounded(const char* host, const char* port,
                        const char* request, int length,
                        const UploadLimits& limits);
