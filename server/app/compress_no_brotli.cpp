// Built instead of compress_brotli.cpp where libbrotli was not found:
// clients that ask for br get gzip.
#include "compress.h"

bool brotli_built_in() { return false; }

bool brotli_bytes(std::string_view, std::string*) { return false; }
