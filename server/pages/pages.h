// The results pages: the leaderboard, one result, a comparison, one CPU
// model, the held-back results and the removal confirmation, rendered on
// the server as plain HTML with inline SVG charts. Every page (and export)
// reads the store's indexes and the figures it keeps beside the results
// (page_reads.h), so it shows every committed change at once. An in-memory
// summary of the results, kept current from the database's change log,
// still moves pages_generation for changes made elsewhere and gives
// pages_figures its counts; nothing else reads it.
//
// The HTTP program's route table (server/app/routes.cpp) calls one serve_
// function per page; which path and method reach it, and on which thread
// it runs, is the table's to say, not the pages'. The other functions make
// the pages of the program's own answers: the outcome of a removal it made
// with the store, and its not-found, wrong-method and too-late pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body_pieces.h"
#include "store.h"

struct PageAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // security headers included
  // When set, the body comes in these pieces instead (`body` is empty):
  // the exports, which may hold a million results.
  BodyPieces pieces;
};

// What a page is asked for, still percent-encoded as sent.
struct PageRequest {
  // The part of the path the route leaves to the page: the id of
  // /results/ID and /results/ID/remove, the model key of /cpus/KEY (which
  // may hold an encoded '/' or '%'); "" for the others.
  std::string_view subject;
  std::string_view raw_query;  // what followed '?'
};

struct Pages;  // read connections and the in-memory summary of the results

// Opens read connections to `database_target` (the same target the store
// `db` opened and migrated first, change log included: an SQLite file path
// or a postgresql:// URI) and loads the summary; the pages that read the
// store's indexes and summaries instead read through `db`, which must stay
// open until close_pages. nullptr with `error` set on failure.
Pages* open_pages(const std::string& database_target, const OpenStore& db, std::string* error);
void close_pages(Pages* pages);

// Says that this program committed a change to the results (an upload, a
// removal): the next page request reads the change log first. Otherwise the
// log is read by the first request a quarter of a second or more after the
// last read, so changes made elsewhere (another server on the database, an
// operator's SQL) show that much later. Safe from any thread.
//
// While the change log cannot be read (the database restarts, the link is
// cut), the summary stays as last read. One request a poll interval
// opens a new connection and reads the log again; no request waits longer
// than one connection attempt (the store's connect timeout), and the
// writes noted meanwhile show once a read succeeds.
void pages_note_write(Pages* pages);

// Reads the change log when it is due, as a page request would, so that
// the summary (and its figures below) follows the store on a site nobody
// is looking at. The server's health probe calls it once a second.
void pages_keep_current(Pages* pages);

// A number that moves whenever the pages' view of the results may have
// moved: changes read from the change log (or a whole load), and every
// write this program noted. A page made while it stays the same is still
// the page a request would get. Any thread; takes no lock.
uint64_t pages_generation(const Pages* pages);

// What the pages hold and how current they are, for the operator's
// figures. Any thread; takes no lock.
struct PagesFigures {
  int64_t shown = 0;  // results counted in the figures
  int64_t held = 0;   // results held back from them
  // How long the oldest change this program noted (pages_note_write) has
  // waited to show: 0 once every one is read.
  double behind_seconds = 0;
  // Since the change log was last read (or the results loaded) whole.
  double read_age_seconds = 0;
  bool reads_failing = false;
};
PagesFigures pages_figures(const Pages* pages);

// The pages. Each is safe to call from many threads at once, and reads the
// change log first when it is due (above).
PageAnswer serve_leaderboard(Pages* pages, const PageRequest& request);
PageAnswer serve_compare(Pages* pages, const PageRequest& request);
PageAnswer serve_held(Pages* pages, const PageRequest& request);
PageAnswer serve_model(Pages* pages, const PageRequest& request);
PageAnswer serve_result(Pages* pages, const PageRequest& request);
// The confirmation behind the removal link an upload prints,
// /results/ID/remove?token=TOKEN: it names the result, and its form posts
// the token back. It reads the result from the store itself, so a link
// opened moments after an upload (another server's too) finds it.
PageAnswer serve_removal_confirm(Pages* pages, const PageRequest& request);
// The one style sheet, from memory: it never waits for the database.
PageAnswer serve_style_sheet(Pages* pages, const PageRequest& request);

// The outcome of the removal the HTTP program then made with the store;
// `id_form` is the path's id, as sent.
PageAnswer removal_outcome_page(std::string_view id_form, bool removed);
// The store could not make the removal (the database failed or could not
// be reached): 503, nothing removed, the same form may be sent again.
PageAnswer removal_failed_page(std::string_view id_form);

// The program's own answers for a browser, each in the site's frame with a
// link home: no page at this address (404); a parameter it cannot take
// (400); the address answers only the
// methods in `allow` ("GET, HEAD"; the caller adds the Allow header) (405);
// no answer in time (503), where `outcome_unknown` says that a change the
// request asked for may still be made; too busy to take it (503).
PageAnswer no_such_page();
// 400: the parameter `name` broke `rule` (a form the program read itself).
PageAnswer bad_parameter_page(std::string_view name, std::string_view rule);
PageAnswer method_not_allowed_page(std::string_view allow);
PageAnswer too_late_page(bool outcome_unknown);
// Not taken, since too many of the client's requests (or, with
// `whole_queue`, of everyone's) already wait (503; the caller adds the
// Retry-After header).
PageAnswer busy_page(bool whole_queue);
