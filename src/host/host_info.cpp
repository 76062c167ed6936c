// Placeholder until this unit is written.
#include "host/host_info.h"
#include <cstring>
HostInfo probe_host_at(int64_t n, const HostPaths&) { HostInfo h{}; std::strcpy(h.cpu, "x86-64"); std::strcpy(h.operating_system, "Linux"); h.cpu_cores = h.cpu_threads = n; return h; }
HostInfo probe_host(int64_t n) { return probe_host_at(n, kSystemHostPaths); }
void trim(char*) {}
