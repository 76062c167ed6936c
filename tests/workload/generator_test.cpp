// Seeded generator and shared input sets: catches any change to the seed, the draw order, the value taken from a draw, the corpus rules or the body arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "workload/inputs.h"
#include "workload_digest.h"

namespace {

// SplitMix64 written out again, independently of the program's generator,
// to replay the stream draw by draw.
struct ReplayStream {
  uint64_t state;
  // Counts calls, so the replay can check how many draws the corpus and the later sets take, not
  // just their values.
  uint64_t draws = 0;

  uint64_t next() {
    ++draws;
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
  }
};

constexpr uint64_t kStateAfterInputs = 0xd27320a7e1244647ULL;
// The count is odd because the text ends on a word that does not fit: 580091 words with their
// separators take two draws each, and the rejected word takes one more.
constexpr uint64_t kCorpusDraws = 1160183;
// One draw for each cipher, key and simd byte and each sort key, and four for each body: 1048576 +
// 32 + 256 + 1048576 + 2048.
constexpr uint64_t kDrawsAfterCorpus = 2099488;
// "instruction" and "performance" have 11 letters, and the separator makes 12.
constexpr std::size_t kLongestWordWithSeparator = 12;

// The order matters as much as the words, since a draw modulo 22 is the index into this table.
const std::string_view kVocabulary[] = {
    "the",    "quick",  "brown",    "fox",         "jumps",       "over",
    "lazy",   "dog",    "benchmark", "processor",  "assembly",    "vector",
    "memory", "cache",  "pipeline", "instruction", "compress",    "data",
    "system", "performance", "register", "kernel"};

// Two draws from one start. The last field is the start plus twice the increment modulo 2^64,
// which shows that mixing leaves the state alone.
struct RngCase {
  uint64_t start;
  uint64_t first;
  uint64_t second;
  uint64_t state_after_two;
};

// Outputs of the reference SplitMix64 (seed 0 gives the published
// 0xe220a8397b1dcdaf), computed apart from this program; the all-ones start
// shows the state wrapping modulo 2^64.
const RngCase kRngCases[] = {
    {0x0000000000000000ULL, 0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x3c6ef372fe94f82aULL},
    {0x5a17e0c1b3d29f64ULL, 0xdcb3b9db8f4162faULL, 0x0be2ae66b1596944ULL, 0x9686d434b267978eULL},
    {0xffffffffffffffffULL, 0xe4d971771b652c20ULL, 0xe99ff867dbf682c9ULL, 0x3c6ef372fe94f829ULL},
};

TEST(RngNext, MatchesReferenceSplitMix64) {
  // rng_state is global, so the test puts it back; the EXPECT checks do not return early, so the
  // restore is reached even after a mismatch.
  const uint64_t saved = rng_state;
  for (const RngCase& c : kRngCases) {
    rng_state = c.start;
    EXPECT_EQ(rng_next(), c.first) << std::hex << c.start;
    EXPECT_EQ(rng_next(), c.second) << std::hex << c.start;
    EXPECT_EQ(rng_state, c.state_after_two) << std::hex << c.start;
  }
  rng_state = saved;
}

struct PinnedSet {
  const char* name;
  // A function instead of a stored pointer, because the sets are released and generated again
  // between checks and the address has to be read each time.
  const void* (*data)();
  std::size_t bytes;
  const char* sha256;
};

// Digests of the sets as this seed makes them; the sort keys and bodies are
// digested as they lie in memory (little-endian integers, IEEE doubles).
const PinnedSet kPinnedSets[] = {
    {"g_corpus", [] { return static_cast<const void*>(g_corpus); }, kCorpusBytes,
     "d6e8778c69cb4eb9d5aeab29ee380b04214ceb717496c630b7d44fcdb76ad564"},
    {"g_cipher_src", [] { return static_cast<const void*>(g_cipher_src); }, kCipherBytes,
     "60c953b2ce713e427243dfea621c86e19f5306569f553bb7ca02559dfa4bf33e"},
    {"g_key", [] { return static_cast<const void*>(g_key); }, kKeyBytes,
     "03db33c2f8f21f352573cc04cd3341af8cc71230cbc7208c5b4f588ddad083c9"},
    {"g_simd_src", [] { return static_cast<const void*>(g_simd_src); }, kSimdStateBytes,
     "b5f010f6c96a49b9ebdbb17ed63661512a591b49e6948d4d68d7a69dddd10e14"},
    {"g_sort_src", [] { return static_cast<const void*>(g_sort_src); }, kSortBytes,
     "e0e9ba4da2048d2b3473fc82749d81e8d474a78f5161d6edb8d905f276102c3a"},
    {"g_bodies_src", [] { return static_cast<const void*>(g_bodies_src); }, kBodiesBytes,
     "153d607bb9d945086ad008d102baf9c8b8687ffc00fcb13d08076702d2120173"},
};

void expect_pinned_sets() {
  for (const PinnedSet& set : kPinnedSets)
    EXPECT_EQ(sha256_hex(set.data(), set.bytes), set.sha256) << set.name;
  // Holds only directly after generate_inputs, before anything else draws from the global stream.
  EXPECT_EQ(rng_state, kStateAfterInputs);
}

// Generates the sets once for the whole suite. The tests share them, so one that releases them
// must generate them again before it ends.
class GeneratedInputs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rng_state = 0;  // generation must reseed, whatever came before
    generate_inputs();
  }
  static void TearDownTestSuite() { release_inputs(); }
};

TEST_F(GeneratedInputs, MatchPinnedDigestsAndFinalState) { expect_pinned_sets(); }

TEST_F(GeneratedInputs, DoNotDependOnCoreCountOrEarlierDraws) {
  struct Case {
    int64_t ncores;
    uint64_t state_before;
  };
  const Case cases[] = {{1, kSeed}, {2, 0}, {7, kStateAfterInputs}, {256, ~0ULL}};
  const int64_t saved_ncores = g_ncores;
  for (const Case& c : cases) {
    // Each round frees the previous sets first, and the last round leaves a complete set for the
    // other tests and for the teardown.
    release_inputs();
    g_ncores = c.ncores;
    rng_state = c.state_before;
    generate_inputs();
    SCOPED_TRACE(testing::Message() << "ncores " << c.ncores);
    expect_pinned_sets();
  }
  g_ncores = saved_ncores;
}

// The corpus rebuilt by the replay stream from the rules: a word per draw,
// a separator per draw, and a word that does not fit ends the text in
// spaces without a separator draw.
std::string replay_corpus(ReplayStream* stream) {
  std::string text;
  while (text.size() < kCorpusBytes) {
    const std::string_view word = kVocabulary[stream->next() % 22];
    // The 1 is room for the separator. With 4 bytes left "the" still fits exactly, but "quick"
    // needs 6, so four spaces fill the end.
    if (text.size() + word.size() + 1 > kCorpusBytes) {
      text.append(kCorpusBytes - text.size(), ' ');
      break;
    }
    text += word;
    text += (stream->next() % 8 == 0) ? '\n' : ' ';
  }
  return text;
}

// Walks the sets in the order they are drawn; swapping two of these loops would shift the stream
// and break the comparison. ASSERT stops at the first difference, since after a slipped draw
// nearly everything later differs too.
TEST_F(GeneratedInputs, ReplayOfTheStreamGivesEveryElement) {
  ReplayStream stream{kSeed};
  const std::string corpus = replay_corpus(&stream);
  ASSERT_EQ(corpus.size(), kCorpusBytes);
  EXPECT_EQ(std::memcmp(corpus.data(), g_corpus, kCorpusBytes), 0);
  EXPECT_EQ(stream.draws, kCorpusDraws);

  const uint64_t after_corpus = stream.draws;
  for (std::size_t i = 0; i < kCipherBytes; ++i)
    ASSERT_EQ(g_cipher_src[i], stream.next() % 256) << "cipher byte " << i;
  for (std::size_t i = 0; i < kKeyBytes; ++i)
    ASSERT_EQ(g_key[i], stream.next() % 256) << "key byte " << i;
  for (std::size_t i = 0; i < kSimdStateBytes; ++i)
    ASSERT_EQ(g_simd_src[i], stream.next() % 256) << "simd byte " << i;
  for (std::size_t i = 0; i < kSortKeyCount; ++i)
    ASSERT_EQ(g_sort_src[i], static_cast<uint32_t>(stream.next())) << "sort key " << i;
  for (std::size_t b = 0; b < kBodyCount; ++b) {
    // Declarators are evaluated from left to right, which fixes which draw goes to which field; as
    // arguments of one call their order would be unspecified.
    const uint64_t d1 = stream.next(), d2 = stream.next(), d3 = stream.next(),
                   d4 = stream.next();
    const Body& body = g_bodies_src[b];
    // Compared for exact equality, so the operations must match in kind and order. A remainder of
    // 0 gives -1.0 and 500 gives -0.5.
    ASSERT_EQ(body.x, static_cast<double>(d1 % 2000) / 1000.0 - 1.0) << "body " << b;
    ASSERT_EQ(body.y, static_cast<double>(d2 % 2000) / 1000.0 - 1.0) << "body " << b;
    ASSERT_EQ(body.z, static_cast<double>(d3 % 2000) / 1000.0 - 1.0) << "body " << b;
    ASSERT_EQ(body.mass, static_cast<double>(d4 % 900) / 1000.0 + 0.1) << "body " << b;
  }
  EXPECT_EQ(stream.draws - after_corpus, kDrawsAfterCorpus);
  // Equal final states show that generation took no further draws after the last body.
  EXPECT_EQ(stream.state, rng_state);
}

bool is_vocabulary_word(std::string_view word) {
  for (std::string_view known : kVocabulary)
    if (word == known) return true;
  return false;
}

bool is_separator(char c) { return c == ' ' || c == '\n'; }

TEST_F(GeneratedInputs, CorpusIsWordsEachFollowedByOneSeparator) {
  const std::string_view text(reinterpret_cast<const char*>(g_corpus), kCorpusBytes);
  std::size_t p = 0;
  std::size_t word_count = 0;
  while (p < text.size()) {
    const std::size_t word_end = text.find_first_of(" \n", p);
    // A separator right at p means an empty word, which can only be the start of the padding.
    if (word_end == p) break;  // the tail of spaces, checked below
    ASSERT_NE(word_end, std::string_view::npos) << "text ends inside a word at " << p;
    ASSERT_TRUE(is_vocabulary_word(text.substr(p, word_end - p)))
        << "unknown word at " << p << ": " << text.substr(p, word_end - p);
    ASSERT_TRUE(is_separator(text[word_end]));
    p = word_end + 1;
    ++word_count;
  }
  EXPECT_GT(word_count, 0u);
  const std::string_view tail = text.substr(p);
  EXPECT_EQ(tail.find_first_not_of(' '), std::string_view::npos) << "tail is not all spaces";
  // A word is rejected only when it and its separator exceed the space left, so at most 11 bytes,
  // the longest word's length, remain to be filled.
  EXPECT_LT(tail.size(), kLongestWordWithSeparator);
  EXPECT_EQ(text.find('\0'), std::string_view::npos);
  EXPECT_NE(text.find('\n'), std::string_view::npos);
}

TEST_F(GeneratedInputs, BodiesLieOnTheGridAndStartAtRest) {
  for (std::size_t b = 0; b < kBodyCount; ++b) {
    const Body& body = g_bodies_src[b];
    for (const double position : {body.x, body.y, body.z}) {
      EXPECT_GE(position, -1.0) << "body " << b;
      EXPECT_LE(position, 0.999) << "body " << b;
      // Undoes the shift and scale to recover the remainder, for example -0.5 gives 500.
      // Thousandths are not exact in binary, hence the tolerance.
      const double steps = (position + 1.0) * 1000.0;
      EXPECT_NEAR(steps, std::round(steps), 1e-9) << "body " << b;
    }
    EXPECT_GE(body.mass, 0.1) << "body " << b;
    EXPECT_LE(body.mass, 0.999) << "body " << b;
    const double mass_steps = body.mass * 1000.0;
    EXPECT_NEAR(mass_steps, std::round(mass_steps), 1e-9) << "body " << b;
    EXPECT_EQ(body.vx, 0.0);
    EXPECT_EQ(body.vy, 0.0);
    EXPECT_EQ(body.vz, 0.0);
    EXPECT_EQ(body.pad, 0.0);
  }
}

TEST_F(GeneratedInputs, SetsAreAlignedForCacheLines) {
  const void* blocks[] = {g_corpus, g_cipher_src, g_simd_src, g_bodies_src, g_sort_src};
  for (const void* block : blocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
}

}  // namespace
