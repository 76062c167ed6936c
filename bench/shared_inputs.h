// The program's own input sets for the benchmarks: the bytes, bodies and
// keys a workload measures, made once for the whole benchmark binary.
#pragma once

#include "workload/inputs.h"

// Every benchmark that reads the shared sets calls this first; the sets are
// only read afterwards, so making them once is enough.
inline void ensure_inputs() {
  if (g_corpus == nullptr) generate_inputs();
}
