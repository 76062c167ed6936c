// Compressed forms of answers: gzip (zlib), and brotli where the build
// found Debian's libbrotli. Which form a client takes is read from its
// Accept-Encoding by one pure function.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "body_pieces.h"

enum class Encoding { identity, gzip, br };

// The Content-Encoding token of a compressed form ("" for identity).
const char* encoding_token(Encoding encoding);

// The best form `accept_encoding` (an Accept-Encoding header's value, ""
// when missing) takes: br before gzip, as it is smaller, when brotli is
// built in (`brotli`); a coding with q=0 is refused, "*" stands for any
// not named. identity when the client names neither.
Encoding choose_encoding(std::string_view accept_encoding, bool brotli);

// Below this size compression saves less than the header costs and the
// round trip is not shortened (one TCP segment either way).
inline constexpr std::size_t kMinCompressedBytes = 1024;

// Whether answers of this content type are worth compressing: text (HTML,
// CSS, CSV, plain), JSON and the icon's bitmap.
bool compressible_type(std::string_view content_type);

// `data` compressed whole, at the level that suits an answer made once and
// sent many times; false on a library failure (`out` then unset).
bool gzip_bytes(std::string_view data, std::string* out);
// False when brotli is not built in (brotli_built_in) or failed.
bool brotli_bytes(std::string_view data, std::string* out);
bool brotli_built_in();

// A body in pieces gzipped as it streams, a piece at a time, with a small
// window so that many exports at once stay within little memory. The
// inner pieces are made as before; nullptr `next` when zlib would not
// start.
BodyPieces gzip_pieces(BodyPieces inner);
