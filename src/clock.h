// The program's one clock: the monotonic clock in seconds. Measurements,
// the report's duration and the upload's deadlines all read it, so every
// span of time the program works with comes from the same conversion.
#pragma once

double now_seconds();
