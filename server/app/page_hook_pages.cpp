// The hook over the pages library.

#include "page_hook.h"

#include "pages.h"

// Adapts the pages library to the hook: one Pages handle is owned from open to close, and each
// page it serves is moved into the caller's HttpAnswer.
struct PageHook {
  Pages* pages;
};

PageHook* open_page_hook(const std::string& database_target, std::string* error) {
  Pages* pages = open_pages(database_target, error);
  // A hook never wraps a null handle, so the functions below use hook->pages unchecked.
  return pages == nullptr ? nullptr : new PageHook{pages};
}

void close_page_hook(PageHook* hook) {
  if (hook == nullptr) return;
  close_pages(hook->pages);
  delete hook;
}

// Unlike close_page_hook, this needs a non-null hook.
void note_page_write(PageHook* hook) { pages_note_write(hook->pages); }

bool answer_page(PageHook* hook, std::string_view method, std::string_view path,
                 std::string_view raw_query, HttpAnswer* answer) {
  PageAnswer page = serve_page(hook->pages, method, path, raw_query);
  // Status 0 means no page; `answer` is still untouched here.
  if (page.status == 0) return false;
  answer->status = page.status;
  answer->content_type = std::move(page.content_type);
  answer->body = std::move(page.body);
  for (auto& header : page.headers) {
    // The program adds these itself on every answer.
    if (header.first == "X-Content-Type-Options" || header.first == "Referrer-Policy" ||
        header.first == "Content-Length" || header.first == "Connection")
      continue;
    // Appended, so headers already in `answer` stay, while its status, type and body were
    // replaced.
    answer->headers.push_back(std::move(header));
  }
  return true;
}
