// The page hook; the pages themselves follow.
#include "pages.h"

struct Pages {
  std::string target;
};

Pages* open_pages(const std::string& database_target, std::string* error) {
  (void)error;
  return new Pages{database_target};
}

void close_pages(Pages* pages) { delete pages; }

PageAnswer serve_page(Pages*, std::string_view, std::string_view, std::string_view) {
  return PageAnswer{};
}
