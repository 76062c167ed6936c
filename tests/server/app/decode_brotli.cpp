// brotli decoding with libbrotli's decoder.
#include <brotli/decode.h>

#include "decode_support.h"

bool brotli_decoder_built_in() { return true; }

bool unbrotli_text(std::string_view data, std::string* out) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return false;
  std::size_t in_left = data.size();
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is handed over at once, so only a full buffer calls for another round; a stream cut
  // short stops at needing more input and counts as failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    std::size_t out_left = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &next_out, nullptr);
    out->append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
  }
  BrotliDecoderDestroyInstance(s);
  // Bytes left over after the stream's end also give false, though `out` already holds the decoded
  // text.
  return result == BROTLI_DECODER_RESULT_SUCCESS && in_left == 0;
}
