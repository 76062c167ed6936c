#include "clock.h"

#include <time.h>

// Seconds and nanoseconds are added as doubles: even after weeks of uptime
// the sum still resolves far below a microsecond.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_nsec) * 1e-9 + static_cast<double>(ts.tv_sec);
}
