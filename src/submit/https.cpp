// Placeholder until this unit is written.
#include "submit/https.h"
void https_post(const char* h, const char* p, const char* r, int l) { https_post_bounded(h, p, r, l, kUploadLimits); }
void https_post_bounded(const char*, const char*, const char*, int, const UploadLimits&) {}
int parse_status(const char*) { return 0; }
