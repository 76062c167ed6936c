// brotli through Debian's libbrotli (built when CMake finds it).
#include <brotli/encode.h>

#include "compress.h"

namespace {

// Quality 9 of 11 keeps nearly all of brotli's gain over gzip on the pages
// at a fraction of the time of 10 and 11, which build a larger model of
// the text; an answer is compressed once a second at most.
constexpr int kBrotliQuality = 9;

}  // namespace

bool brotli_built_in() { return true; }

bool brotli_bytes(std::string_view data, std::string* out) {
  std::string compressed(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = compressed.size();
  if (compressed.empty() ||
      BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                            reinterpret_cast<const uint8_t*>(data.data()), &size,
                            reinterpret_cast<uint8_t*>(compressed.data())) != BROTLI_TRUE)
    return false;
  compressed.resize(size);
  *out = std::move(compressed);
  return true;
}
