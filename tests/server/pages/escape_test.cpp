// Escaping per context: catches a raw < or quote in HTML, an invalid UTF-8
// byte passed through, a URL component that keeps a reserved character,
// and a CSV cell a spreadsheet would run as a formula.

#include "escape.h"
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the escapers on exact output strings, one test for each kind of destination. Bytes that
// are not valid UTF-8 become U+FFFD in plain text, HTML and CSV, while a URL component keeps them
// as percent escapes. The URL test also runs the decoder from the text rules over encoded forms,
// under both readings of a plus.
TEST(ValidUtf8, ReplacesEachBadByte) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // cut short
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                                  // emoji kept
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out);
}

TEST(HtmlText, EscapesMarkupAndControls) {
  EXPECT_EQ(html_text("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(html_attr("\"><img src=x onerror=alert(1)>"),
            "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;");
  EXPECT_EQ(html_text("a&b 'c'"), "a&amp;b &#39;c&#39;");
  // The length of 4 keeps the zero byte in the string. Zero and escape are valid UTF-8, yet HTML
  // output replaces them too.
  EXPECT_EQ(html_text(std::string("x\0y\x1b", 4)), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(html_text("\xFF<"), "\xEF\xBF\xBD&lt;");
}

TEST(UrlComponent, EncodesAllButUnreservedAndReadsBack) {
  // A space becomes %20 and a literal plus %2B, so the result decodes the same whether or not a
  // plus is read as a space.
  EXPECT_EQ(url_component("amd ryzen 7/5800x?&#%+"), "amd%20ryzen%207%2F5800x%3F%26%23%25%2B");
  EXPECT_EQ(url_component("a-b.c_d~"), "a-b.c_d~");
  EXPECT_EQ(url_component("\xFF\""), "%FF%22");
  std::string back;
  ASSERT_TRUE(percent_decode("amd%20ryzen+7%2F", false, &back));
  EXPECT_EQ(back, "amd ryzen+7/");
  ASSERT_TRUE(percent_decode("amd%20ryzen+7", true, &back));
  EXPECT_EQ(back, "amd ryzen 7");
  for (const char* bad : {"%", "%4", "%zz", "a%g0"}) {
    EXPECT_FALSE(percent_decode(bad, true, &back)) << bad;
  }
}

// The apostrophe goes in before the quoting, so it ends up inside the quotes in the HYPERLINK row.
// Only the first character decides: "a=b" stays as it is.
TEST(CsvCell, QuotesAndDefusesFormulas) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"a=b", "a=b"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
}

}  // namespace
