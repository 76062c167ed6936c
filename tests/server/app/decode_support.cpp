// gzip decoding with zlib's inflate.
#include "decode_support.h"

#include <zlib.h>

bool gunzip_text(std::string_view data, std::string* out) {
  z_stream z{};
  // 15 is the largest window; the added 16 makes inflate accept only a gzip header, not zlib's.
  constexpr int kGzipOnly = 16 + 15;
  if (inflateInit2(&z, kGzipOnly) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int status = Z_OK;
  // Cut input ends this too: once no progress is possible, inflate returns Z_BUF_ERROR.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out->append(buffer, sizeof buffer - z.avail_out);
  }
  // A second member would leave avail_in above 0.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}
