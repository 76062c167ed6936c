// Waits by poll against an absolute deadline, so that a wait interrupted by
// a signal, or a TLS call that needs several waits, still ends on time.

#include "submit/socket_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cmath>

#include "clock.h"

namespace {

constexpr double kMillisecondsPerSecond = 1000.0;

// Whole milliseconds to the deadline, rounded up so that a wait does not end
// just before it and spin; 0 once it has passed. Kept within poll's range.
int milliseconds_left(double deadline) {
  const double left = (deadline - now_seconds()) * kMillisecondsPerSecond;
  if (left <= 0) return 0;
  return left < INT_MAX ? static_cast<int>(std::ceil(left)) : INT_MAX;
}

// Waits until the socket is ready for `events`, or has an error or a hang-up
// (which the next call on it then reports). False once the deadline passes.
bool wait_for_socket(int fd, short events, double deadline) {
  for (;;) {
    const int left = milliseconds_left(deadline);
    if (left == 0) return false;
    pollfd entry = {fd, events, 0};
    const int ready = poll(&entry, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool connection_completes(int fd, double deadline) {
  if (!wait_for_socket(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

double deadline_after(int milliseconds) {
  return now_seconds() + milliseconds / kMillisecondsPerSecond;
}

double earlier(double a, double b) { return a < b ? a : b; }

bool has_passed(double deadline) { return milliseconds_left(deadline) == 0; }

int connect_before(const addrinfo& address, double deadline) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  // An interrupted non-blocking connect goes on in the background, just as
  // one in progress does.
  if ((errno == EINPROGRESS || errno == EINTR) && connection_completes(fd, deadline)) return fd;
  close(fd);
  return -1;
}

bool tls_may_retry(SSL* ssl, int fd, int result, double deadline) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return wait_for_socket(fd, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return wait_for_socket(fd, POLLOUT, deadline);
    default:
      return false;
  }
}
