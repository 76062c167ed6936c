// The style sheet's hashed name, the icon and robots.txt.
#include "site_files.h"

#include <array>
#include <cstdint>

#include "digest.h"
#include "html.h"
#include "views.h"

namespace {

// 16 hex digits (64 bits) of the digest: a name no other sheet of this
// site will have, short enough for every page's head.
constexpr std::size_t kHashDigits = 16;
constexpr const char* kYear = "public, max-age=31536000, immutable";
constexpr const char* kUncached = "no-cache";
// The icon and robots.txt never change under a running server, but an
// operator may change them between starts: a day.
constexpr const char* kDay = "public, max-age=86400";

bool is_hash_form(std::string_view text) {
  if (text.size() != kHashDigits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

const std::string& style_sheet_hash() {
  static const std::string hash = sha256_hex(style_sheet_text()).substr(0, kHashDigits);
  return hash;
}

PageAnswer plain_file(std::string_view content_type, std::string body, const char* cache) {
  PageAnswer answer;
  answer.status = 200;
  answer.content_type = std::string(content_type);
  answer.headers.emplace_back("Cache-Control", cache);
  answer.body = std::move(body);
  return answer;
}

PageAnswer style_sheet_answer(const char* cache) {
  return plain_file("text/css; charset=utf-8", std::string(style_sheet_text()), cache);
}

// The icon: a 16 x 16 picture of three white bars on the header's blue,
// in an ICO file holding one 32-bit bitmap (rows bottom up, blue, green,
// red, alpha) and its all-clear transparency mask.
constexpr int kIconSide = 16;
constexpr uint32_t kIconBlue = 0xff6e3f1d;  // #1d3f6e as little-endian BGRA
constexpr uint32_t kIconWhite = 0xffffffff;
struct IconBar {
  int left;    // first column
  int height;  // rows above the baseline
};
constexpr IconBar kIconBars[] = {{3, 5}, {7, 9}, {11, 12}};
constexpr int kIconBarWidth = 2;
constexpr int kIconBaseline = 2;  // rows below the bars
constexpr uint32_t kIconDirBytes = 6 + 16;
constexpr uint32_t kBitmapHeaderBytes = 40;
constexpr uint32_t kPixelBytes = kIconSide * kIconSide * 4;
constexpr uint32_t kMaskBytes = kIconSide * 4;  // one bit a pixel, rows padded to 32 bits

void put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string* out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

uint32_t icon_pixel(int x, int y) {
  for (const IconBar& bar : kIconBars) {
    if (x >= bar.left && x < bar.left + kIconBarWidth && y >= kIconBaseline &&
        y < kIconBaseline + bar.height)
      return kIconWhite;
  }
  return kIconBlue;
}

std::string icon_bytes() {
  std::string ico;
  const uint32_t image_bytes = kBitmapHeaderBytes + kPixelBytes + kMaskBytes;
  put16(&ico, 0);  // reserved
  put16(&ico, 1);  // an icon
  put16(&ico, 1);  // one image
  ico.push_back(static_cast<char>(kIconSide));
  ico.push_back(static_cast<char>(kIconSide));
  ico.push_back(0);  // no palette
  ico.push_back(0);
  put16(&ico, 1);   // planes
  put16(&ico, 32);  // bits a pixel
  put32(&ico, image_bytes);
  put32(&ico, kIconDirBytes);
  put32(&ico, kBitmapHeaderBytes);
  put32(&ico, kIconSide);
  put32(&ico, 2 * kIconSide);  // the picture and its mask
  put16(&ico, 1);
  put16(&ico, 32);
  put32(&ico, 0);  // uncompressed
  put32(&ico, kPixelBytes + kMaskBytes);
  for (int i = 0; i < 4; ++i) put32(&ico, 0);  // resolution and palette sizes
  for (int y = 0; y < kIconSide; ++y)
    for (int x = 0; x < kIconSide; ++x) put32(&ico, icon_pixel(x, y));
  ico.append(kMaskBytes, '\0');
  return ico;
}

constexpr const char* kDefaultRobots =
    "# The leaderboard, each model of each version, each result and the\n"
    "# comparisons the pages link; the other query-string variants (sorts,\n"
    "# filters, pages), the CSV exports and the API repeat the same results.\n"
    "User-agent: *\n"
    "Disallow: /api/\n"
    "Disallow: /results/*/remove\n"
    "Disallow: /*?\n"
    "Allow: /cpus/*?version=\n"
    "Disallow: /cpus/*?version=*&\n"
    "Allow: /compare?ids=\n"
    "Disallow: /compare?ids=*&\n";

}  // namespace

const std::string& style_sheet_path() {
  static const std::string path = "/static/pages." + style_sheet_hash() + ".css";
  return path;
}

PageAnswer hashed_style_sheet(std::string_view hash) {
  if (!is_hash_form(hash)) return not_found_page("No such file.");
  return style_sheet_answer(hash == style_sheet_hash() ? kYear : kUncached);
}

PageAnswer unhashed_style_sheet() { return style_sheet_answer(kUncached); }

PageAnswer favicon() {
  static const std::string bytes = icon_bytes();
  return plain_file("image/x-icon", bytes, kDay);
}

const char* default_robots_txt() { return kDefaultRobots; }

PageAnswer robots_txt(const std::string& operator_text) {
  return plain_file("text/plain; charset=utf-8",
                    operator_text.empty() ? std::string(kDefaultRobots) : operator_text, kDay);
}
