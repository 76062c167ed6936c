// brotli through Debian's libbrotli (built when CMake finds it).
#include <brotli/encode.h>

#include "compress.h"

namespace {

// Quality 6 of 11: on a 49 KB page 0.7 ms and within 1 % of quality 9's
// size, which takes 9 ms; a query made up to miss the cache gets a page
// compressed for it, so each miss must stay cheap.
constexpr int kBrotliQuality = 6;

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
