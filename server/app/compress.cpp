// gzip through zlib, and the Accept-Encoding rule.
#include "compress.h"

#include <zlib.h>

#include "http.h"
#include "text.h"

namespace {

// Level 6 (zlib's default) compresses a page to within a few per cent of
// level 9 at half its time; whole answers are compressed once and kept.
constexpr int kGzipLevel = 6;
// windowBits 15 plus 16: a gzip wrapper rather than a zlib one.
constexpr int kGzipWrapper = 16;
constexpr int kWholeWindowBits = 15;
constexpr int kWholeMemLevel = 8;
// A stream's window of 4 KiB and memLevel 4: about 40 KiB of zlib state
// per export instead of about 260 KiB; CSV rows repeat within far less.
constexpr int kStreamWindowBits = 12;
constexpr int kStreamMemLevel = 4;

// One Accept-Encoding entry: its coding, lower case, and whether its q
// leaves it acceptable (q=0, q=0.0, q=0.000 refuse it).
struct Coding {
  std::string name;
  bool acceptable = true;
};

bool zero_q(std::string_view params) {
  std::size_t at = 0;
  while (at < params.size()) {
    std::size_t end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    const std::string_view param = trim_blanks(params.substr(at, end - at));
    at = end + 1;
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view value = param.substr(2);
    return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

Coding coding_of(std::string_view entry) {
  const std::size_t semicolon = entry.find(';');
  Coding c;
  c.name = ascii_lower(trim_blanks(entry.substr(0, semicolon)));
  c.acceptable = semicolon == std::string_view::npos || !zero_q(entry.substr(semicolon + 1));
  return c;
}

// Whether `name` is acceptable: named itself, else through "*".
bool accepts(std::string_view header, std::string_view name) {
  bool named = false;
  bool star = false;
  bool star_ok = false;
  std::size_t at = 0;
  while (at <= header.size()) {
    std::size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    const Coding c = coding_of(header.substr(at, end - at));
    at = end + 1;
    if (c.name == name) {
      if (!c.acceptable) return false;
      named = true;
    }
    if (c.name == "*") {
      star = true;
      star_ok = c.acceptable;
    }
  }
  return named || (star && star_ok);
}

bool deflate_all(z_stream* z, std::string_view data, int flush, std::string* out) {
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int status = Z_OK;
  do {
    z->next_out = reinterpret_cast<Bytef*>(buffer);
    z->avail_out = sizeof buffer;
    status = deflate(z, flush);
    if (status == Z_STREAM_ERROR) return false;
    out->append(buffer, sizeof buffer - z->avail_out);
  } while (z->avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  return true;
}

bool gzip_start(z_stream* z, int window_bits, int mem_level) {
  *z = z_stream{};
  return deflateInit2(z, kGzipLevel, Z_DEFLATED, window_bits + kGzipWrapper, mem_level,
                      Z_DEFAULT_STRATEGY) == Z_OK;
}

struct GzipStream {
  BodyPieces inner;
  z_stream z{};
  bool started = false;
  ~GzipStream() {
    if (started) deflateEnd(&z);
  }
};

PieceStep gzip_piece(GzipStream* s, std::string* out) {
  std::string piece;
  const PieceStep step = s->inner.next(s->inner.state.get(), &piece);
  if (step == PieceStep::failed) return step;
  const int flush = step == PieceStep::last ? Z_FINISH : Z_NO_FLUSH;
  if (!deflate_all(&s->z, piece, flush, out)) return PieceStep::failed;
  return step;
}

}  // namespace

const char* encoding_token(Encoding encoding) {
  switch (encoding) {
    case Encoding::gzip: return "gzip";
    case Encoding::br: return "br";
    case Encoding::identity: break;
  }
  return "";
}

Encoding choose_encoding(std::string_view accept_encoding, bool brotli) {
  if (brotli && accepts(accept_encoding, "br")) return Encoding::br;
  if (accepts(accept_encoding, "gzip"))
    return Encoding::gzip;
  return Encoding::identity;
}

bool compressible_type(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type == "image/x-icon";
}

bool gzip_bytes(std::string_view data, std::string* out) {
  z_stream z;
  if (!gzip_start(&z, kWholeWindowBits, kWholeMemLevel)) return false;
  std::string compressed;
  compressed.reserve(data.size() / 4 + 64);
  const bool ok = deflate_all(&z, data, Z_FINISH, &compressed);
  deflateEnd(&z);
  if (ok) *out = std::move(compressed);
  return ok;
}

BodyPieces gzip_pieces(BodyPieces inner) {
  auto stream = std::make_unique<GzipStream>();
  if (!gzip_start(&stream->z, kStreamWindowBits, kStreamMemLevel)) return {};
  stream->started = true;
  stream->inner = std::move(inner);
  return body_pieces<GzipStream, gzip_piece>(std::move(stream));
}
