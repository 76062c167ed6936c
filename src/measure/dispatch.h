// Runs one job per thread: jobs 1..n-1 on freshly created threads, job 0 on
// the calling thread, then joins and sums the checksums. No pool, no lock:
// each job writes only its own Workspace and its own record.
#pragma once

#include <cstdint>

#include "workload/workspace.h"

using JobFn = uint64_t (*)(uint64_t iterations, Workspace* ws);

struct JobRecord {
  JobFn fn;
  uint64_t iterations;
  Workspace* ws;
  uint64_t checksum;
};
static_assert(sizeof(JobRecord) == 32);

// Runs fn(iterations, &g_ws[i]) as job i for i = 0 .. nthreads-1 and returns
// the wrapping sum of the checksums. 1 <= nthreads <= g_ncores.
uint64_t dispatch(JobFn fn, uint64_t iterations, int32_t nthreads);

// Thread start routine: runs the JobRecord that `arg` points to.
void* job_entry(void* arg);
