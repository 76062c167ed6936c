// Answers that are the same for everyone who asks the same (the pages, the
// API's reads, the site's files), each made once and kept a moment in a
// small bounded cache with its compressed forms, so that neither the page
// nor its gzip and brotli forms are made again for every request. A form
// is made when a client first asks for it: a query made up to miss the
// cache costs the page and the one form its sender takes, not every form. The
// route table's Keep column says which answers may be kept and
// compressed; one that carries a secret (a removal token) is neither,
// since compressing a secret beside text an attacker can choose (BREACH)
// lets the answers' sizes tell the secret.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "compress.h"
#include "http.h"

struct App;
struct Route;
struct RouteCall;

// One kept answer: its head (`head.body` empty) and its bodies, indexed by
// Encoding; a compressed form is empty where it was not worth making or
// has not been asked for yet (`tried` says which).
struct KeptAnswer {
  uint64_t generation = 0;  // pages_generation when it was made
  int64_t made_ms = 0;
  HttpAnswer head;
  std::string forms[3];
  bool tried[3] = {true, false, false};
};

// At most this many answers and bytes (all forms together): a few MB
// however many different queries strangers send, each of which only
// pushes out the oldest.
inline constexpr std::size_t kMaxKeptAnswers = 256;
inline constexpr std::size_t kMaxKeptBytes = 16 * 1024 * 1024;
// Larger answers are compressed for each request instead.
inline constexpr std::size_t kMaxKeptAnswerBytes = 1024 * 1024;
// A kept answer is made again once the pages' view of the results moved
// (its generation), and at the latest after this long.
inline constexpr int64_t kMaxKeptAgeMs = 1000;
// While one request makes it again, the others take the answer it
// replaces, but none older than this (a request that takes longer, say
// while the database does not answer, no longer holds the others back).
inline constexpr int64_t kMaxReplacedAgeMs = 10000;

struct AnswerCache {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const KeptAnswer>> answers;
  std::unordered_set<std::string> making;  // keys one request is making again
  std::size_t bytes = 0;
};

// What a request finds for `key` at `generation` and `now_ms`: the kept
// answer while it is still good. Once the results moved or it aged, one
// request makes it again (`make`) and the others take the answer it
// replaces meanwhile (never one older than kMaxReplacedAgeMs): otherwise
// every client asking a page would make it at once each time, and under
// uploads a slow page made sixteen times at once took a tenth of a second
// each. `answer` is nullptr when the request is to make it; done_making
// must follow then.
struct FoundAnswer {
  std::shared_ptr<const KeptAnswer> answer;
  bool make = false;
};
FoundAnswer find_kept(AnswerCache* cache, const std::string& key, uint64_t generation,
                      int64_t now_ms);
void done_making(AnswerCache* cache, const std::string& key);
// Keeps `answer` under `key`, pushing out stale answers, then the oldest,
// until the bounds hold; an answer above kMaxKeptAnswerBytes is not kept.
void keep_answer(AnswerCache* cache, const std::string& key,
                 std::shared_ptr<const KeptAnswer> answer);

// `made` (a whole answer) in its identity form.
std::shared_ptr<KeptAnswer> kept_answer_of(HttpAnswer made);
// Makes `kept`'s form for `encoding` (marked tried), where its type and
// size make it worth having.
void make_form(KeptAnswer* kept, Encoding encoding);
// `kept` with its form for `encoding` made, where its type and size make
// it worth having: a copy, since kept answers are shared and never
// changed; `kept` itself when that form was tried already.
std::shared_ptr<const KeptAnswer> with_form(std::shared_ptr<const KeptAnswer> kept,
                                            Encoding encoding);
// The answer in the form `encoding` asks, falling back to identity, with
// Vary: Accept-Encoding.
HttpAnswer answer_in(const KeptAnswer& kept, Encoding encoding);

// The answer to a route's request as its Keep says: from the cache or
// made and kept, in the form the client takes; an answer in pieces
// gzipped as it streams; a secret one (or one whose query names a token)
// made for this request alone and sent as it is.
HttpAnswer route_answer(App* app, const Route& route, const RouteCall& call);
