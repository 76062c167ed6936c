// Compression's pure parts: the form a client's Accept-Encoding takes, whole
// bodies and streamed ones read back by decoders written apart, and the
// kept answers' bounds and freshness. Catches a refused coding that is
// sent anyway, a stream cut or doubled where its pieces meet, and a cache
// that grows without bound or serves an answer older than the results.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "answer_cache.h"
#include "compress.h"
#include "decode_support.h"

namespace {

TEST(Compress, TheClientsAcceptEncodingChoosesTheForm) {
  using enum Encoding;
  const struct {
    const char* accept;
    Encoding with_brotli;
    Encoding without;
  } cases[] = {
      {"", identity, identity},
      {"gzip", gzip, gzip},
      {"br", br, identity},
      {"gzip, deflate, br, zstd", br, gzip},
      {"GZIP", gzip, gzip},
      {"x-gzip", identity, identity},  // an old alias no browser sends now
      {"br;q=0, gzip", gzip, gzip},
      {"br; q=0.000, gzip;q=0.5", gzip, gzip},
      {"gzip;q=0", identity, identity},
      {"gzip;q=0.", identity, identity},
      {"gzip;q=0.001", gzip, gzip},
      {"*", br, gzip},
      {"*;q=0", identity, identity},
      {"*, br;q=0", gzip, gzip},
      {"gzip;q=0, *", br, identity},
      {"identity", identity, identity},
      {"deflate", identity, identity},
      {"gzipx, brr", identity, identity},
      {" gzip ,", gzip, gzip},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_encoding(c.accept, true), c.with_brotli) << "'" << c.accept << "'";
    EXPECT_EQ(choose_encoding(c.accept, false), c.without) << "'" << c.accept << "'";
  }
}

// Text with repeats and bytes of every value, as pages and exports hold.
std::string sample_text(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += "<tr><td>row " + std::to_string(i % 251) + "</td>" + static_cast<char>(i % 256);
  text.resize(size);
  return text;
}

TEST(Compress, WholeBodiesReadBackByAnotherDecoder) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383},
                           std::size_t{16384}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string text = sample_text(size);
    std::string zipped;
    ASSERT_TRUE(gzip_bytes(text, &zipped));
    std::string back;
    ASSERT_TRUE(gunzip_text(zipped, &back));
    EXPECT_EQ(back, text);
    if (!brotli_built_in()) continue;
    std::string br;
    ASSERT_TRUE(brotli_bytes(text, &br));
    std::string br_back;
    ASSERT_TRUE(unbrotli_text(br, &br_back));
    EXPECT_EQ(br_back, text);
  }
}

// Pieces of the given sizes, empty ones among them, maybe failing last.
struct Script {
  std::vector<std::size_t> sizes;
  bool fails = false;
  std::size_t next = 0;
  std::string given;
};

PieceStep scripted(Script* s, std::string* out) {
  if (s->next == s->sizes.size()) return s->fails ? PieceStep::failed : PieceStep::last;
  const std::string piece = sample_text(s->sizes[s->next] + s->next).substr(s->next);
  *out += piece;
  s->given += piece;
  ++s->next;
  return s->next == s->sizes.size() && !s->fails ? PieceStep::last : PieceStep::more;
}

TEST(Compress, AStreamedBodyIsWholeWhereItsPiecesMeet) {
  const std::vector<std::vector<std::size_t>> runs = {
      {0}, {10}, {0, 0, 5}, {65536, 0, 65536, 7}, {1, 1, 1, 1, 1}, {200000}};
  for (const auto& sizes : runs) {
    auto script = std::make_unique<Script>();
    script->sizes = sizes;
    Script* seen = script.get();
    BodyPieces zipped = gzip_pieces(body_pieces<Script, scripted>(std::move(script)));
    ASSERT_NE(zipped.next, nullptr);
    std::string body;
    ASSERT_TRUE(drain_pieces(zipped, &body));
    std::string back;
    ASSERT_TRUE(gunzip_text(body, &back)) << sizes.size();
    EXPECT_EQ(back, seen->given);
  }
  // A stream that fails part-way fails, and what came is no whole member.
  auto failing = std::make_unique<Script>();
  failing->sizes = {5000};
  failing->fails = true;
  BodyPieces zipped = gzip_pieces(body_pieces<Script, scripted>(std::move(failing)));
  std::string body;
  EXPECT_FALSE(drain_pieces(zipped, &body));
  std::string back;
  EXPECT_FALSE(gunzip_text(body, &back));
}

// An answer of `bytes` in its identity form alone.
std::shared_ptr<KeptAnswer> kept_of(std::size_t bytes, uint64_t generation, int64_t made_ms) {
  auto kept = std::make_shared<KeptAnswer>();
  kept->forms[0] = std::string(bytes, 'x');
  kept->generation = generation;
  kept->made_ms = made_ms;
  return kept;
}

// The answer kept under `key` as a request at `generation` and `now_ms`
// takes it; nullptr when that request is to make it (it makes none here).
std::shared_ptr<const KeptAnswer> taken(AnswerCache* cache, const std::string& key,
                                        uint64_t generation, int64_t now_ms) {
  FoundAnswer found = find_kept(cache, key, generation, now_ms);
  EXPECT_EQ(found.make, found.answer == nullptr);
  if (found.make) done_making(cache, key);
  return found.answer;
}

TEST(AnswerCache, KeepsAnswersWithinItsBoundsAndOnlyWhileTheyAreCurrent) {
  AnswerCache cache;
  keep_answer(&cache, "a", kept_of(5000, 7, 1000));
  EXPECT_NE(taken(&cache, "a", 7, 1000 + kMaxKeptAgeMs - 1), nullptr);
  EXPECT_EQ(taken(&cache, "a", 8, 1001), nullptr);  // the results moved
  EXPECT_EQ(taken(&cache, "a", 7, 1000 + kMaxKeptAgeMs), nullptr);  // too old
  EXPECT_EQ(cache.bytes, 5000u);  // kept to stand in while it is made again
  EXPECT_EQ(taken(&cache, "a", 7, 1000 + kMaxReplacedAgeMs), nullptr);
  EXPECT_EQ(cache.bytes, 0u);

  // Many distinct queries: the count and the bytes stay bounded, the
  // newest answers stay.
  for (int i = 0; i < 3 * static_cast<int>(kMaxKeptAnswers); ++i)
    keep_answer(&cache, "q" + std::to_string(i), kept_of(200000, 1, 5000 + i));
  EXPECT_LE(cache.answers.size(), kMaxKeptAnswers);
  EXPECT_LE(cache.bytes, kMaxKeptBytes);
  const int last = 3 * static_cast<int>(kMaxKeptAnswers) - 1;
  EXPECT_NE(taken(&cache, "q" + std::to_string(last), 1, 5000 + last), nullptr);
  EXPECT_EQ(taken(&cache, "q0", 1, 5000 + last), nullptr);
  std::size_t counted = 0;
  for (const auto& [key, answer] : cache.answers)
    counted += answer->forms[0].size() + answer->forms[1].size() + answer->forms[2].size();
  EXPECT_EQ(counted, cache.bytes);
  // One answer above the bound per answer is not kept at all.
  keep_answer(&cache, "huge", kept_of(2 * kMaxKeptAnswerBytes, 1, 9000));
  EXPECT_EQ(taken(&cache, "huge", 1, 9000), nullptr);
}

// Once the results moved or the answer aged, one request makes it again
// and the others take the one it replaces meanwhile, but never one past
// the stand-in bound; the new answer then serves everyone, and a copy of
// the old one (given a form meanwhile) does not push it out.
TEST(AnswerCache, OneRequestMakesAnAnswerAgainWhileTheOthersTakeTheLastOne) {
  AnswerCache cache;
  for (const uint64_t generation : {uint64_t{8}, uint64_t{7}}) {
    SCOPED_TRACE(generation == 8 ? "the results moved" : "the answer aged");
    keep_answer(&cache, "b", kept_of(5000, 7, 1000));
    const int64_t now = generation == 8 ? 1001 : 1000 + kMaxKeptAgeMs;
    FoundAnswer maker = find_kept(&cache, "b", generation, now);
    EXPECT_TRUE(maker.make);
    EXPECT_EQ(maker.answer, nullptr);
    FoundAnswer other = find_kept(&cache, "b", generation, now + 1);
    EXPECT_FALSE(other.make);
    ASSERT_NE(other.answer, nullptr);
    EXPECT_EQ(other.answer->made_ms, 1000);
    done_making(&cache, "b");
  }
  EXPECT_TRUE(find_kept(&cache, "b", 8, 1001).make);
  const FoundAnswer other = find_kept(&cache, "b", 8, 1002);
  ASSERT_NE(other.answer, nullptr);
  EXPECT_TRUE(find_kept(&cache, "b", 8, 1000 + kMaxReplacedAgeMs).make);  // too old to stand in
  done_making(&cache, "b");
  keep_answer(&cache, "b", kept_of(5000, 8, 1003));
  keep_answer(&cache, "b", std::make_shared<KeptAnswer>(*other.answer));
  std::shared_ptr<const KeptAnswer> now = taken(&cache, "b", 8, 1004);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->generation, 8u);
  EXPECT_TRUE(cache.making.empty());
}

TEST(AnswerCache, SmallOrOpaqueAnswersAreKeptAsTheyAre) {
  const struct {
    const char* type;
    std::size_t bytes;
    bool compressed;
  } cases[] = {
      {"text/html; charset=utf-8", kMinCompressedBytes, true},
      {"text/html; charset=utf-8", kMinCompressedBytes - 1, false},
      {"text/csv; charset=utf-8", 5000, true},
      {"application/json", 5000, true},
      {"image/png", 5000, false},
  };
  for (const auto& c : cases) {
    HttpAnswer a;
    a.content_type = c.type;
    a.body = std::string(c.bytes, 'x');
    const std::shared_ptr<const KeptAnswer> kept = with_form(kept_answer_of(a), Encoding::gzip);
    EXPECT_EQ(!kept->forms[1].empty(), c.compressed) << c.type << " " << c.bytes;
    const HttpAnswer sent = answer_in(*kept, Encoding::gzip);
    bool says_gzip = false;
    bool varies = false;
    for (const auto& [name, value] : sent.headers) {
      says_gzip |= name == "Content-Encoding" && value == "gzip";
      varies |= name == "Vary" && value == "Accept-Encoding";
    }
    EXPECT_EQ(says_gzip, c.compressed) << c.type << " " << c.bytes;
    EXPECT_TRUE(varies);
    EXPECT_EQ(sent.body.size() < a.body.size(), c.compressed);
  }
}

// A form is made when a client first asks for it, in a copy: an answer a
// handler holds is never changed under it, and a miss made up to bust the
// cache pays for one form, not all.
TEST(AnswerCache, AFormIsMadeWhenFirstAskedInACopy) {
  HttpAnswer a;
  a.content_type = "text/html; charset=utf-8";
  a.body = std::string(5000, 'x');
  const std::shared_ptr<const KeptAnswer> plain = kept_answer_of(a);
  const std::shared_ptr<const KeptAnswer> gzip = with_form(plain, Encoding::gzip);
  ASSERT_NE(gzip, plain);
  EXPECT_TRUE(plain->forms[1].empty());
  EXPECT_FALSE(gzip->forms[1].empty());
  EXPECT_FALSE(gzip->tried[2]);
  EXPECT_TRUE(gzip->forms[2].empty());
  EXPECT_EQ(with_form(gzip, Encoding::gzip), gzip);
  EXPECT_EQ(with_form(gzip, Encoding::identity), gzip);
  if (!brotli_built_in()) return;
  const std::shared_ptr<const KeptAnswer> both = with_form(gzip, Encoding::br);
  EXPECT_FALSE(both->forms[2].empty());
  EXPECT_EQ(both->forms[1], gzip->forms[1]);
}

}  // namespace
