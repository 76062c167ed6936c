// The upload question, the JSON body and the HTTP request text.
#pragma once

#include <cstddef>
#include <cstdio>

#include "host/host_info.h"
#include "report/report.h"

// The built-in submission server, "https://" and a host name.
extern const char* const SUBMISSION_BASE_URL;

// Asks whether to upload; on a yes builds the request and sends it with
// https_post. Prints its own outcome; never changes the exit status.
void submit_result(const HostInfo& host, const RunSummary& summary);

// The same, reading the answer from `in`; the tests drive it.
void submit_result_from(std::FILE* in, const HostInfo& host,
                        const RunSummary& summary);

// Writes the JSON-escaped form of `source` into `destination` (capacity at
// least 2), never a half escape, always terminated. A capacity of 0 writes
// nothing at all.
void json_escape(const char* source, char* destination, std::size_t capacity);

// Reads one answer line from `in`, keeping at most its first 15 characters
// and reading the rest of that line (through its line feed) away, but not
// a byte of the next: true for a line whose first character is 'y' or 'Y'.
bool read_yes(std::FILE* in);

// Formats the whole HTTP request for `host` into `request` (`capacity`
// bytes); returns its length, or -1 when it does not fit below 4096 bytes.
int format_request(char* request, std::size_t capacity, const char* host,
                   const HostInfo& info, const RunSummary& summary);
