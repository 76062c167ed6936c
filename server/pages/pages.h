// The results pages: the leaderboard, one result, a comparison and one CPU
// model, rendered on the server as plain HTML with inline SVG charts. The
// hook is framework-neutral: the HTTP program hands over the method, the
// path and the raw query, and sends back what serve_page answers. Pages
// never answer /api/*, /healthz or /results/ID/remove through serve_page;
// the HTTP program owns those paths and calls the removal pages itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PageAnswer {
  int status = 0;  // 0: not a page path; the caller answers it itself
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // security headers included
};

struct Pages;  // read connections and the in-memory summary of the results

// Opens read connections to `database_target` (the same target the store
// opened and migrated first, change log included: an SQLite file path or a
// postgresql:// URI) and loads the summary. nullptr with `error` set on failure.
Pages* open_pages(const std::string& database_target, std::string* error);
void close_pages(Pages* pages);

// The pages of the removal link an upload prints, /results/ID/remove: the
// confirmation naming the result (a GET with ?token=; the form posts the
// token back), and the outcome of the removal the caller then made with
// the store. `id_form` is the path's id, as sent.
PageAnswer removal_confirm_page(Pages* pages, std::string_view id_form, std::string_view token);
PageAnswer removal_outcome_page(std::string_view id_form, bool removed);

// Says that this program committed a change to the results (an upload, a
// removal): the next page request reads the change log first. Otherwise the
// log is read by the first request a quarter of a second or more after the
// last read, so changes made elsewhere (another server on the database, an
// operator's SQL) show that much later. Safe from any thread.
//
// While the database cannot be read (it restarts, the link is cut), pages
// are made from the summary as last read. One request a poll interval
// opens a new connection and reads the log again; no request waits longer
// than one connection attempt (the store's connect timeout), and the
// writes noted meanwhile show once a read succeeds.
void pages_note_write(Pages* pages);

// Answers one request. Safe to call from many threads at once. `path` is
// the request target before '?' exactly as sent, still percent-encoded (a
// model key in /cpus/MODEL may hold an encoded '/' or '%'); `raw_query` is
// what followed '?', also still encoded.
PageAnswer serve_page(Pages* pages, std::string_view method, std::string_view path,
                      std::string_view raw_query);
