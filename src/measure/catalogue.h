// The nine workloads, one constant row each, and the adapters that turn an
// iteration count into kernel calls on one thread's Workspace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measure/dispatch.h"

struct TestDef {
  const char* name;
  const char* description;
  JobFn run;
  uint64_t base_iterations;   // first count that calibration tries
  double ops_per_iteration;   // work units of one adapter iteration
  const char* unit;
  double reference_rate;      // millions of units per second scoring 10000
  double weight;              // percent, in both composite scores
};

inline constexpr std::size_t kTestCount = 9;
extern const TestDef tests[kTestCount];

uint64_t run_int(uint64_t n, Workspace* ws);
uint64_t run_fp(uint64_t n, Workspace* ws);
uint64_t run_primes(uint64_t n, Workspace* ws);
uint64_t run_simd(uint64_t n, Workspace* ws);
uint64_t run_compress(uint64_t n, Workspace* ws);
uint64_t run_crypto(uint64_t n, Workspace* ws);
uint64_t run_physics(uint64_t n, Workspace* ws);
uint64_t run_sort(uint64_t n, Workspace* ws);
uint64_t run_chase(uint64_t n, Workspace* ws);
