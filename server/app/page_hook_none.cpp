// The hook when the build has no pages library: no path is a page.

#include "page_hook.h"

struct PageHook {};

PageHook* open_page_hook(const std::string&, std::string*) { return new PageHook{}; }

void close_page_hook(PageHook* hook) { delete hook; }

void note_page_write(PageHook*) {}

bool answer_page(PageHook*, std::string_view, std::string_view, std::string_view, HttpAnswer*) {
  return false;
}
