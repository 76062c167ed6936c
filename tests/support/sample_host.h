// A host description built from literal values, for tests of what is
// printed or sent about the machine.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/host_info.h"

inline HostInfo sample_host_info(const char* cpu, const char* operating_system,
                                 const char* compiler, int64_t cores, int64_t threads,
                                 int64_t memory_mb) {
  HostInfo host = {};
  std::strncpy(host.cpu, cpu, sizeof host.cpu - 1);
  std::strncpy(host.operating_system, operating_system, sizeof host.operating_system - 1);
  std::strncpy(host.compiler, compiler, sizeof host.compiler - 1);
  host.cpu_cores = cores;
  host.cpu_threads = threads;
  host.memory_mb = memory_mb;
  return host;
}
