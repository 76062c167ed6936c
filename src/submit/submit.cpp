// Placeholder until this unit is written.
#include "submit/submit.h"
#include "submission_url.h"
const char* const SUBMISSION_BASE_URL = SARVOLIN_SUBMISSION_URL_TEXT;
void submit_result(const HostInfo& h, const RunSummary& s) { submit_result_from(stdin, h, s); }
void submit_result_from(std::FILE*, const HostInfo&, const RunSummary&) {}
void json_escape(const char*, char* d, std::size_t) { d[0] = 0; }
bool read_yes(std::FILE*) { return false; }
int format_request(char*, std::size_t, const char*, const HostInfo&, const RunSummary&) { return -1; }
