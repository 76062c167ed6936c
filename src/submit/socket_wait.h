// Deadlines on the program's clock and the waits on a non-blocking socket
// that end at them: connecting to one address, and the readiness a TLS call
// asked for before it can go on. No wait here outlasts its deadline.
#pragma once

#include <netdb.h>

#include <openssl/ssl.h>

// The moment `milliseconds` from now, on now_seconds()'s clock.
double deadline_after(int milliseconds);

// The earlier of two deadlines.
double earlier(double a, double b);

bool has_passed(double deadline);

// A non-blocking socket connected to `address` before the deadline, or -1
// with the socket closed again.
int connect_before(const addrinfo& address, double deadline);

// After a TLS call on `fd` that returned `result` without completing: waits
// until the socket allows what the library asked for. False when the call
// failed for good (the peer's close included) or the deadline passed first.
bool tls_may_retry(SSL* ssl, int fd, int result, double deadline);
