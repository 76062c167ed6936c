// The description of the machine: processor model, physical cores, logical
// processors, memory, operating-system name and the compiler that built the
// program. Read once before any workload data exists; never fails.
#pragma once

#include <cstdint>

struct HostInfo {
  char cpu[256];               // at most 255 characters
  char operating_system[256];  // at most 255 characters
  char compiler[128];          // at most 127 characters
  int64_t cpu_cores;
  int64_t cpu_threads;
  int64_t memory_mb;
};

// The three system files the probe reads; tests point it at fixtures.
struct HostPaths {
  const char* cpuinfo;
  const char* meminfo;
  const char* os_release;
};

inline constexpr HostPaths kSystemHostPaths = {
    "/proc/cpuinfo", "/proc/meminfo", "/etc/os-release"};

// Describes this machine, given the logical processor count (at least 1).
HostInfo probe_host(int64_t logical_processors);

// The same, reading the given files; a file that cannot be opened leaves its
// fields at their defaults.
HostInfo probe_host_at(int64_t logical_processors, const HostPaths& paths);

// Removes white space (the six C-locale characters) from both ends, in place.
void trim(char* text);
