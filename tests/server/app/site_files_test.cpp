// The files every site is asked for, from the real server: robots.txt (the
// built-in one read as crawlers read it, and the operator's), the icon,
// and the style sheet under its hashed name cached for good while the
// fixed name and other hashes stay uncached. Catches a robots rule that
// bars the pages or lets crawlers into the exports and the API, a page
// linking a sheet that is not served, and a sheet cached for a year under
// a name that outlives its bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "live_server.h"
#include "site_files.h"

namespace {

std::string get(const std::string& path, const char* method = "GET") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// One robots.txt line's path pattern against a path (with its query), as
// crawlers match them (RFC 9309): '*' any run of bytes, a final '$' the end.
bool pattern_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern == "$") return path.empty();
  if (pattern[0] == '*') {
    for (std::size_t skip = 0; skip <= path.size(); ++skip)
      if (pattern_matches(pattern.substr(1), path.substr(skip))) return true;
    return false;
  }
  if (path.empty() || pattern[0] != path[0]) return false;
  return pattern_matches(pattern.substr(1), path.substr(1));
}

bool prefix_matches(std::string_view pattern, std::string_view path) {
  return pattern.ends_with('$') ? pattern_matches(pattern, path)
                                : pattern_matches(std::string(pattern) + "*", path);
}

// The longest matching rule decides; Allow wins a tie; no rule allows.
bool allowed(const std::string& robots, std::string_view path) {
  std::size_t longest = 0;
  bool allow = true;
  std::size_t at = 0;
  while (at < robots.size()) {
    std::size_t end = robots.find('\n', at);
    if (end == std::string::npos) end = robots.size();
    const std::string_view line(robots.data() + at, end - at);
    at = end + 1;
    const bool is_allow = line.starts_with("Allow: ");
    if (!is_allow && !line.starts_with("Disallow: ")) continue;
    const std::string_view pattern = line.substr(line.find(' ') + 1);
    if (!prefix_matches(pattern, path)) continue;
    if (pattern.size() > longest || (pattern.size() == longest && is_allow)) {
      longest = pattern.size();
      allow = is_allow;
    }
  }
  return allow;
}

TEST(SiteFiles, TheBuiltInRobotsTxtKeepsCrawlersOnThePagesAndOffTheirVariants) {
  const struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/", true},
      {"/results/0000000000001", true},
      {"/cpus/amd%20ryzen%205%203600", true},
      {"/cpus/amd%20ryzen%205%203600?version=1.10.0", true},
      {"/held", true},
      {"/?sort=count&order=desc", false},
      {"/?version=1.9.0", false},
      {"/?format=csv", false},
      {"/cpus/amd%20ryzen%205%203600?version=1.10.0&format=csv", false},
      {"/cpus/amd%20ryzen%205%203600?format=csv", false},
      {"/compare?ids=0000000000001,0000000000002", true},
      {"/compare?ids=0000000000001,0000000000002&format=csv", false},
      {"/compare?format=csv&ids=0000000000001,0000000000002", false},
      {"/held?version=1.10.0", false},
      {"/api/v1/submissions", false},
      {"/api/v1/submissions/0000000000001", false},
      {"/results/0000000000001/remove", false},
  };
  const std::string robots = default_robots_txt();
  for (const auto& c : cases) EXPECT_EQ(allowed(robots, c.path), c.allowed) << c.path;
}

TEST(SiteFiles, AreServedFromMemoryWithTheirCaching) {
  LiveServer server(fresh_sqlite(), {{}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const Answer robots = http_exchange(server.port, get("/robots.txt"), true);
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots.body, default_robots_txt());

  const Answer icon = http_exchange(server.port, get("/favicon.ico"), true);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
  ASSERT_GE(icon.body.size(), 22u);
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_EQ(icon.body.size(), std::string::size_type{6 + 16 + 40 + 16 * 16 * 4 + 16 * 4});

  // The page links the icon and the hashed sheet, and that name is served.
  const Answer page = http_exchange(server.port, get("/"), true);
  EXPECT_NE(page.body.find("<link rel=\"icon\" href=\"/favicon.ico\">"), std::string::npos);
  const std::size_t href = page.body.find("<link rel=\"stylesheet\" href=\"");
  ASSERT_NE(href, std::string::npos);
  const std::size_t start = href + 29;
  const std::string linked = page.body.substr(start, page.body.find('"', start) - start);
  EXPECT_EQ(linked, style_sheet_path());
  EXPECT_EQ(linked.size(), std::string("/static/pages.0123456789abcdef.css").size()) << linked;
  const struct {
    std::string path;
    int status;
    const char* cache;
  } sheets[] = {
      {linked, 200, "public, max-age=31536000, immutable"},
      {"/static/pages.css", 200, "no-cache"},
      {"/static/pages.0000000000000000.css", 200, "no-cache"},
      {"/static/pages.zz.css", 404, nullptr},
      {"/static/pages.0000000000000000x.css", 404, nullptr},
  };
  std::string sheet_body;
  for (const auto& c : sheets) {
    const Answer a = http_exchange(server.port, get(c.path), true);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.cache == nullptr) continue;
    EXPECT_EQ(a.header("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(a.header("Content-Type"), "text/css; charset=utf-8") << c.path;
    if (sheet_body.empty()) sheet_body = a.body;
    EXPECT_EQ(a.body, sheet_body) << c.path;
  }
  EXPECT_GT(sheet_body.size(), 1000u);
  const Answer head = http_exchange(server.port, get(linked, "HEAD"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(SiteFiles, TheOperatorsRobotsTxtIsServedAsWritten) {
  const std::string path = fresh_sqlite() + ".robots";
  const std::string text = "User-agent: *\nDisallow: /\n";
  std::ofstream(path) << text;
  LiveServer server(fresh_sqlite(), {{"--robots", path}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  EXPECT_EQ(http_exchange(server.port, get("/robots.txt"), true).body, text);
  LiveServer missing(fresh_sqlite(), {{"--robots", path + ".missing"}, true});
  EXPECT_FALSE(missing.started());
}

}  // namespace
