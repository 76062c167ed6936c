// A minimal HTTP host for the pages alone: serves serve_page's answers on
// a loopback port so the browser test can run before (or without) the full
// server program. Prints "port N" once listening; stops on end of stdin.
//   sv_page_host --database TARGET
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "pages.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--database") != 0) {
    std::fprintf(stderr, "usage: sv_page_host --database TARGET\n");
    return 2;
  }
  std::string error;
  Pages* pages = open_pages(argv[2], &error);
  if (pages == nullptr) {
    std::fprintf(stderr, "sv_page_host: %s\n", error.c_str());
    return 1;
  }
  httplib::Server server;
  auto handle = [pages](const httplib::Request& request, httplib::Response& response) {
    // The target as sent: httplib's own path is already decoded, and a
    // model key may hold an encoded '/' or '%'.
    std::string_view target = request.target;
    std::size_t mark = target.find('?');
    std::string_view path = target.substr(0, mark);
    std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    PageAnswer answer = serve_page(pages, request.method, path, query);
    if (answer.status == 0) {
      response.status = 404;
      response.set_content("not a page\n", "text/plain");
      return;
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_content(answer.body, answer.content_type.c_str());
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "sv_page_host: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  std::thread stopper([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  close_pages(pages);
  return 0;
}
