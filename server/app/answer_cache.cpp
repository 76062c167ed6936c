// The kept answers and their forms.
#include "answer_cache.h"

#include <algorithm>

#include "handlers.h"
#include "pages.h"
#include "routes.h"
#include "serve.h"
#include "text.h"

namespace {

std::size_t size_of(const KeptAnswer& a) {
  return a.forms[0].size() + a.forms[1].size() + a.forms[2].size();
}

bool good(const KeptAnswer& a, uint64_t generation, int64_t now_ms) {
  return a.generation == generation && now_ms - a.made_ms < kMaxKeptAgeMs;
}

bool may_stand_in(const KeptAnswer& a, int64_t now_ms) {
  return now_ms - a.made_ms < kMaxReplacedAgeMs;
}

// REQUIRES: cache->lock is held.
void forget(AnswerCache* cache, std::unordered_map<std::string,
                                                   std::shared_ptr<const KeptAnswer>>::iterator at) {
  cache->bytes -= size_of(*at->second);
  cache->answers.erase(at);
}

// Makes room for `incoming` more bytes and one more answer: stale answers
// go first, then the oldest. REQUIRES: cache->lock is held.
void make_room(AnswerCache* cache, std::size_t incoming, uint64_t generation, int64_t now_ms) {
  auto over = [&] {
    return cache->answers.size() + 1 > kMaxKeptAnswers || cache->bytes + incoming > kMaxKeptBytes;
  };
  if (!over()) return;
  for (auto at = cache->answers.begin(); at != cache->answers.end();) {
    auto next = std::next(at);
    if (!good(*at->second, generation, now_ms)) forget(cache, at);
    at = next;
  }
  while (over() && !cache->answers.empty()) {
    auto oldest = std::min_element(cache->answers.begin(), cache->answers.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second->made_ms < b.second->made_ms;
                                   });
    forget(cache, oldest);
  }
}

// A query naming a token carries a secret, whatever the route: read as
// the routes read it, escapes decoded, so that "t%6Fken" is one too; one
// that cannot be decoded is taken as one.
bool names_token(std::string_view raw_query) {
  std::string decoded;
  if (!percent_decode(raw_query, true, &decoded)) return true;
  return ascii_lower(decoded).find("token") != std::string::npos;
}

std::string key_of(const Route& route, const HttpRequest& request) {
  return std::string(route.name) + ' ' + request.path + '?' + request.raw_query;
}

// Ends a request's making of an answer however it ends: kept, streamed or
// not kept.
struct Making {
  AnswerCache* cache;
  const std::string& key;
  ~Making() { done_making(cache, key); }
};

HttpAnswer streamed(HttpAnswer made, Encoding encoding) {
  made.headers.emplace_back("Vary", "Accept-Encoding");
  if (encoding == Encoding::identity || !compressible_type(made.content_type)) return made;
  BodyPieces zipped = gzip_pieces(std::move(made.pieces));
  if (zipped.next == nullptr) return error_answer(500, "server", "out of memory");
  made.pieces = std::move(zipped);
  made.headers.emplace_back("Content-Encoding", "gzip");
  return made;
}

}  // namespace

FoundAnswer find_kept(AnswerCache* cache, const std::string& key, uint64_t generation,
                      int64_t now_ms) {
  std::lock_guard guard(cache->lock);
  auto at = cache->answers.find(key);
  if (at != cache->answers.end()) {
    if (good(*at->second, generation, now_ms)) return {at->second, false};
    if (!may_stand_in(*at->second, now_ms)) {
      forget(cache, at);
    } else if (cache->making.count(key) != 0) {
      return {at->second, false};
    }
  }
  cache->making.insert(key);
  return {nullptr, true};
}

void done_making(AnswerCache* cache, const std::string& key) {
  std::lock_guard guard(cache->lock);
  cache->making.erase(key);
}

void keep_answer(AnswerCache* cache, const std::string& key,
                 std::shared_ptr<const KeptAnswer> answer) {
  const std::size_t size = size_of(*answer);
  if (size > kMaxKeptAnswerBytes) return;
  std::lock_guard guard(cache->lock);
  auto at = cache->answers.find(key);
  if (at != cache->answers.end()) {
    // A copy with a new form of the answer a fresher one has replaced.
    if (at->second->made_ms > answer->made_ms) return;
    forget(cache, at);
  }
  make_room(cache, size, answer->generation, answer->made_ms);
  cache->bytes += size;
  cache->answers.emplace(key, std::move(answer));
}

std::shared_ptr<KeptAnswer> kept_answer_of(HttpAnswer made) {
  auto kept = std::make_shared<KeptAnswer>();
  kept->forms[static_cast<int>(Encoding::identity)] = std::move(made.body);
  made.body.clear();
  kept->head = std::move(made);
  return kept;
}

void make_form(KeptAnswer* kept, Encoding encoding) {
  const int form = static_cast<int>(encoding);
  kept->tried[form] = true;
  const std::string& identity = kept->forms[0];
  if (encoding == Encoding::identity || identity.size() < kMinCompressedBytes ||
      !compressible_type(kept->head.content_type))
    return;
  std::string compressed;
  const bool made = encoding == Encoding::gzip ? gzip_bytes(identity, &compressed)
                                               : brotli_bytes(identity, &compressed);
  if (made && compressed.size() < identity.size()) kept->forms[form] = std::move(compressed);
}

std::shared_ptr<const KeptAnswer> with_form(std::shared_ptr<const KeptAnswer> kept,
                                            Encoding encoding) {
  if (kept->tried[static_cast<int>(encoding)]) return kept;
  auto fuller = std::make_shared<KeptAnswer>(*kept);
  make_form(fuller.get(), encoding);
  return fuller;
}

HttpAnswer answer_in(const KeptAnswer& kept, Encoding encoding) {
  HttpAnswer answer = kept.head;
  answer.headers.emplace_back("Vary", "Accept-Encoding");
  const std::string& form = kept.forms[static_cast<int>(encoding)];
  if (encoding == Encoding::identity || form.empty()) {
    answer.body = kept.forms[0];
    return answer;
  }
  answer.body = form;
  answer.headers.emplace_back("Content-Encoding", encoding_token(encoding));
  return answer;
}

HttpAnswer route_answer(App* app, const Route& route, const RouteCall& call) {
  if (route.keep != Keep::shared || names_token(call.request.raw_query))
    return route.function.answer(app, call);
  // Read the change log first when it is due, so that the generation
  // below says whether a kept answer still shows the results as they are;
  // not on the loop, which never waits for the database (its routes'
  // answers are the site's files, which the results do not change).
  if (app->pages != nullptr && route.runs == RunsOn::handler) pages_keep_current(app->pages);
  const uint64_t generation = app->pages != nullptr ? pages_generation(app->pages) : 0;
  const Encoding encoding =
      choose_encoding(header_value(call.request, "accept-encoding"), brotli_built_in());
  const std::string key = key_of(route, call.request);
  const FoundAnswer found = find_kept(&app->answers, key, generation, monotonic_ms());
  if (found.answer != nullptr) {
    std::shared_ptr<const KeptAnswer> kept = with_form(found.answer, encoding);
    if (kept != found.answer) keep_answer(&app->answers, key, kept);
    return answer_in(*kept, encoding);
  }
  const Making making{&app->answers, key};
  HttpAnswer made = route.function.answer(app, call);
  if (made.pieces.next != nullptr) return streamed(std::move(made), encoding);
  const bool keep = made.status == 200;
  std::shared_ptr<KeptAnswer> fresh = kept_answer_of(std::move(made));
  fresh->generation = generation;
  fresh->made_ms = monotonic_ms();
  make_form(fresh.get(), encoding);
  if (keep) keep_answer(&app->answers, key, fresh);
  return answer_in(*fresh, encoding);
}
