// What the client takes from the start of the server's reply beyond its
// status: when it has read enough, and the address of the result's page
// (and the link that removes it) when the server names one.
#pragma once

#include <string_view>

// True once `reply` holds all the client waits for: the status line, and
// after a success status the whole head and the Content-Length bytes of
// body after it. After any other status the status line is enough. With no
// usable Content-Length the body runs to the peer's close, so it is never
// complete before that.
bool reply_complete(std::string_view reply);

// The result page of a success reply, as parts of the reply's own bytes.
// Each is empty when absent or unsafe to show: `path` is the Location
// header's value when it is an absolute path made only of '/', letters,
// digits and "-._~"; `token` is the body's "delete_token" string when it is
// made only of letters and digits, and only given with a path.
struct ResultPage {
  std::string_view path;
  std::string_view token;
};

ResultPage find_result_page(std::string_view reply);
