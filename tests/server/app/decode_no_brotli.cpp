// Built where libbrotli's decoder was not found.
#include "decode_support.h"

bool brotli_decoder_built_in() { return false; }

bool unbrotli_text(std::string_view, std::string*) { return false; }
