// Shape: start jobs 1..n-1 on new threads, run job 0 here, join, sum. A job
// whose thread cannot be created runs here at once instead, so the result
// never depends on how many threads the system granted.

#include "measure/dispatch.h"

#include <pthread.h>

#include "fatal.h"

void* job_entry(void* arg) {
  JobRecord* job = static_cast<JobRecord*>(arg);
  job->checksum = job->fn(job->iterations, job->ws);
  return nullptr;
}

uint64_t dispatch(JobFn fn, uint64_t iterations, int32_t nthreads) {
  const std::size_t n = static_cast<std::size_t>(nthreads);
  JobRecord* jobs = alloc_aligned_as<JobRecord>(n * sizeof(JobRecord));
  pthread_t* handles = n > 1 ? alloc_aligned_as<pthread_t>((n - 1) * sizeof(pthread_t)) : nullptr;
  for (std::size_t i = 0; i < n; ++i) jobs[i] = {fn, iterations, &g_ws[i], 0};

  std::size_t created = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (pthread_create(&handles[created], nullptr, job_entry, &jobs[i]) == 0)
      ++created;
    else
      job_entry(&jobs[i]);
  }
  job_entry(&jobs[0]);
  for (std::size_t k = 0; k < created; ++k) pthread_join(handles[k], nullptr);

  uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += jobs[i].checksum;  // wraps mod 2^64
  free_aligned(jobs);
  free_aligned(handles);
  return sum;
}
