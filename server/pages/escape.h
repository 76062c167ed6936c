// One escaping function per output context. Every byte that came from an
// upload or a query reaches a page through exactly one of these; SVG text
// inside HTML is HTML text.
#pragma once

#include <string>
#include <string_view>

#include "utf8.h"  // valid_utf8, for texts shown outside these contexts

// Text between tags: & < > " ' escaped, bytes made valid UTF-8, and control
// characters other than tab and newline shown as U+FFFD.
std::string html_text(std::string_view bytes);
// A double-quoted attribute value: the same escapes as text.
std::string html_attr(std::string_view bytes);
// One component of a URL (path segment or query value): every byte but
// A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string url_component(std::string_view bytes);
// (Its inverse is percent_decode in text.h.)

// One CSV cell: valid UTF-8, quoted when it holds a comma, a quote or a
// line break, quotes doubled; a cell beginning with = + - @ (or a tab or
// carriage return) gets a leading ' so a spreadsheet does not run it as a
// formula.
std::string csv_cell(std::string_view bytes);
