// The results pages, when the build has them: the HTTP program hands every
// request it does not answer itself to this hook. Without the pages library
// the hook answers nothing and those paths are 404.
#pragma once

#include <string>
#include <string_view>

#include "http.h"

struct PageHook;

// nullptr with `error` set when the pages cannot open the database.
PageHook* open_page_hook(const std::string& database_target, std::string* error);
void close_page_hook(PageHook* hook);

// After each change to the results this program commits, so that the next
// page shows it.
void note_page_write(PageHook* hook);

// True with `answer` filled when the path is a page.
bool answer_page(PageHook* hook, std::string_view method, std::string_view path,
                 std::string_view raw_query, HttpAnswer* answer);
