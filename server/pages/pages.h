// The results pages: the leaderboard, one result, a comparison, one CPU
// model, the held-back results and the removal confirmation, rendered on
// the server as plain HTML with inline SVG charts. Every page (and export)
// reads the store's indexes and the figures it keeps beside the results
// (page_reads.h), so it shows every committed change at once and holds
// nothing per result. A watch on the store's change log moves
// pages_generation for changes made elsewhere, so that answers kept for a
// moment are dropped, and gives pages_figures its counts.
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
  // a model's export, which may hold a million results.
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

struct Pages;  // the store the pages read and the watch on its change log

// The pages of the store `db` (opened and migrated, change log included),
// which must stay open until close_pages. nullptr with `error` set when
// the store cannot be read.
Pages* open_pages(const OpenStore& db, std::string* error);
void close_pages(Pages* pages);

// Says that this program committed a change to the results (an upload, a
// removal): the generation moves at once, and the next pages_keep_current
// reads the change log for pages_figures. Safe from any thread.
void pages_note_write(Pages* pages);

// Reads the change log when it is due: a quarter of a second or more after
// the last read, or after a noted write. Changes made elsewhere (another
// server on the database, an operator's SQL) move the generation then.
// The answer cache calls it before each shared answer it looks up, and the
// server's health probe once a second, so that the figures below follow
// the store on a site nobody is looking at. While the change log cannot be
// read (the database restarts, the link is cut), one caller a poll
// interval tries again; the others do not wait.
void pages_keep_current(Pages* pages);

// A number that moves whenever the results may have changed: the change
// log moved, or this program noted a write. A page made while it stays
// the same is still the page a request would get. Any thread; takes no
// lock.
uint64_t pages_generation(const Pages* pages);

// What the pages hold and how current they are, for the operator's
// figures. Any thread; takes no lock.
struct PagesFigures {
  int64_t shown = 0;  // results counted in the figures
  int64_t held = 0;   // results held back from them
  // Since the change log was last read.
  double read_age_seconds = 0;
  bool reads_failing = false;
};
PagesFigures pages_figures(const Pages* pages);

// The pages. Each is safe to call from many threads at once and reads the
// store as it is; the change log (above) matters only to answers kept for
// a moment, whose keeper reads it first (server/app/answer_cache.h).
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
