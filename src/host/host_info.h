// The description of the machine: processor model, physical cores, logical
// processors, memory, operating-system name and the compiler that built the
// program. Read once before any workload data exists; never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The same, reading the given files whole into the parsers below; a file
// that cannot be opened leaves its fields at their defaults.
HostInfo probe_host_at(int64_t logical_processors, const HostPaths& paths);

// The record before any file is read: the processor count as cores and
// threads, "x86-64", "Linux", 0 MB and the compiler that built the program;
// zero-filled first, so every text field is zero-padded to its end.
HostInfo default_host_info(int64_t logical_processors);

// The rules of the three files, each over the file's whole text. The text
// is handled in the pieces that reading it line by line into a fixed buffer
// makes (512 bytes for cpuinfo and os-release, 256 for meminfo), each piece
// a line of its own. A parser changes only its own fields, and only where
// its text says so.

// The model name (while `cpu` is still "x86-64") and, if any (physical id,
// core id) pair is complete, `cpu_cores`: the distinct pairs, at most 1024.
void parse_cpuinfo(std::string_view text, HostInfo* host);

// `memory_mb` from the first "MemTotal:" line that has a number.
void parse_meminfo(std::string_view text, HostInfo* host);

// `operating_system` from the first "PRETTY_NAME=" line.
void parse_os_release(std::string_view text, HostInfo* host);

// Cuts the next piece off the front of `text` as fgets with a buffer of
// `capacity` bytes (at least 2) reads it from a file: up to and including
// the first line feed, at most capacity - 1 bytes. The piece is copied into
// `line` and terminated; false once `text` is empty.
bool next_line_piece(std::string_view* text, char* line, std::size_t capacity);

// Removes white space (the six C-locale characters) from both ends, in place.
void trim(char* text);
