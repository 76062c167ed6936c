// id_text, the digests and the random texts: catches a wrong alphabet or
// bit order, an id text that does not read back, a non-canonical text that
// is accepted, a digest that differs from the published vectors, and a
// sealed removal token that shows the token or opens without the key and
// the whole body.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "digest.h"
#include "id_text.h"

namespace {

TEST(IdText, KnownValuesAndRoundTrip) {
  const struct {
    uint64_t id;
    const char* text;
  } cases[] = {
      {0, "0000000000000"},
      {1, "0000000000001"},
      {31, "000000000000z"},
      {32, "0000000000010"},
      {UINT64_MAX, "fzzzzzzzzzzzz"},
      {uint64_t{1} << 63, "8000000000000"},
      {0x0123456789abcdefull, "028t5cy4tqkff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_text(c.id), c.text);
    uint64_t back = 0;
    EXPECT_TRUE(parse_id_text(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.id);
  }
  uint64_t id = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 1000; ++i) {
    id = id * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t back = 0;
    ASSERT_TRUE(parse_id_text(id_text(id), &back));
    ASSERT_EQ(back, id);
  }
}

TEST(IdText, RefusesAnythingButTheCanonicalForm) {
  const char* bad[] = {"",
                       "000000000000",     // 12 digits
                       "00000000000000",   // 14
                       "g000000000000",    // above 64 bits
                       "zzzzzzzzzzzzz",
                       "000000000000i",    // letters outside the alphabet
                       "000000000000l",
                       "000000000000o",
                       "000000000000u",
                       "000000000000A",    // upper case
                       "00000000000 1",
                       "000000000000-"};
  for (const char* text : bad) {
    uint64_t id = 7;
    EXPECT_FALSE(parse_id_text(text, &id)) << text;
    EXPECT_EQ(id, 7u);
  }
}

TEST(Digest, PublishedVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Bytes after a zero byte count.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Digest, RandomValuesAreDistinctAndInTheirAlphabet) {
  std::set<uint64_t> ids;
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    uint64_t id = 0;
    ASSERT_TRUE(random_u64(&id));
    ids.insert(id);
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(tokens.size(), 200u);
}

TEST(SealedToken, OpensOnlyWithTheKeyAndTheWholeBody) {
  const std::string key = "server key";
  const std::string body = "{\"score\":1234.5}";
  const std::string token = random_token();
  const std::string sealed = seal_token(key, body, token);
  ASSERT_EQ(sealed.size(), 64u);
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_NE(seal_token(key, body, random_token()), sealed);
  EXPECT_EQ(unseal_token(key, body, sealed), token);
  const struct {
    const char* name;
    std::string key, body, sealed;
  } cases[] = {
      {"another key", "other key", body, sealed},
      {"another body", key, body + " ", sealed},
      {"a part of the body", key, body.substr(1), sealed},
      {"none sealed", key, body, ""},
      {"not hex", key, body, std::string(64, 'x')},
      {"cut short", key, body, sealed.substr(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(unseal_token(c.key, c.body, c.sealed), "") << c.name;
  EXPECT_EQ(seal_token(key, body, "not a token"), "");
}

}  // namespace
