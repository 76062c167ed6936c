// Decoders written apart from the server's encoders, for the tests: zlib's
// inflate for gzip, libbrotli's decoder for br.
#pragma once

#include <string>
#include <string_view>

// False unless `data` is one whole gzip member.
bool gunzip_text(std::string_view data, std::string* out);
// False when `data` is not whole brotli, or the tests were built without
// the decoder (then brotli_decoder_built_in is false).
bool unbrotli_text(std::string_view data, std::string* out);
bool brotli_decoder_built_in();
