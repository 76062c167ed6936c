// The files a browser or a crawler asks every site for, besides the pages:
// the style sheet under a name that changes with its bytes, the icon and
// robots.txt. All made from memory, never waiting for the database.
#pragma once

#include <string>
#include <string_view>

#include "pages.h"

// "/static/pages.<16 hex digits>.css": the first digits of the sheet's
// SHA-256, so that a changed sheet has a new name and the old one can be
// cached for good.
const std::string& style_sheet_path();

// The sheet under its hashed name (`hash` is the part between "pages."
// and ".css"): cached for a year as immutable. Under another name of that
// form (a page cached before the sheet changed), or the fixed name of
// older pages, the current sheet, not to be cached, so that those pages
// are still styled. 404 for a name not of that form.
PageAnswer hashed_style_sheet(std::string_view hash);
PageAnswer unhashed_style_sheet();

// The site's icon, a small built-in picture in ICO form.
PageAnswer favicon();

// robots.txt: `operator_text` when the operator gave a file, else
// default_robots_txt().
PageAnswer robots_txt(const std::string& operator_text);
// Crawlers may read the default leaderboard, the results, each model's
// page of each version and the comparisons the pages link; they are kept
// off the other query-string variants (sorts, filters, pages), the CSV
// exports and the API, which would only be the same results many times
// over.
const char* default_robots_txt();
