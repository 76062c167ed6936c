// The catalogue: one row per workload, in the order of measurement, of the
// results table and of the composite sums. The weights sum to 100.

#include "measure/catalogue.h"

// clang-format off
const TestDef tests[kTestCount] = {
  // name                    description                              run           base  ops/iteration  unit          ref   weight
  {"Integer Math",          "64-bit ALU: imul, mul, div, bitops",     run_int,      20,   2400000,       "Mops/s",     3086, 20},
  {"Floating Point Math",   "double: mulsd/addsd, divsd, sqrtsd",     run_fp,       20,   2000000,       "Mops/s",     1682,  9},
  {"Prime Numbers",         "sieve of Eratosthenes to 2M",            run_primes,    1,   2000000,       "Mcand/s",     812,  6},
  {"Extended Instructions", "SSE2: 128-bit integer + float",          run_simd,     10,   3200000,       "Mops/s",     6576, 11},
  {"Compression",           "LZ77 match finder, 4 MiB corpus",        run_compress,  1,   4194304,       "MB/s",        674, 14},
  {"Encryption",            "ChaCha20, 20 rounds, 1 MiB",             run_crypto,    4,   1048576,       "MB/s",        406,  8},
  {"Physics",               "512-body direct-sum gravity",            run_physics,   4,   262144,        "Mpair/s",     631,  4},
  {"Sorting",               "heapsort, 1M uint32",                    run_sort,      1,   20971520,      "Mkey-cmp/s",  363, 12},
  {"Memory Latency",        "dependent-load pointer chase, 16 MiB",   run_chase,     1,   1000000,       "ns/access",    79, 16},
};
// clang-format on
