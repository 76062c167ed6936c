/*
 * Checks that canonical_address reduces the spellings of one host to a single text, and that
 * address_group turns such a text into a shared key. IPv4-mapped IPv6 becomes plain IPv4, so one
 * host cannot count as two. Text that is not a bare address, such as one with a port, brackets, a
 * zone or a trailing blank, is refused.
 */
#include "client_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Spelling {
  const char* text;
  const char* canonical;  // nullptr: not an address
};

TEST(ClientAddress, EverySpellingOfOneHostHasOneForm) {
  const Spelling cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:0DB8::0001", "2001:db8::1"},
      {"::1", "::1"},
      {"", nullptr},
      {"localhost", nullptr},
      {"192.0.2.7:443", nullptr},
      {"[2001:db8::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"192.0.2.7 ", nullptr},
      {"1.2.3.4.5", nullptr},
      {"::ffff:192.0.2.7:1::::::::::::::::::::::::::::::::::::", nullptr},
  };
  for (const Spelling& c : cases) {
    // A marker value: a refused text must leave the output as it was.
    std::string out = "untouched";
    const bool ok = canonical_address(c.text, &out);
    EXPECT_EQ(ok, c.canonical != nullptr) << c.text;
    EXPECT_EQ(out, c.canonical != nullptr ? c.canonical : "untouched") << c.text;
  }
}

TEST(ClientAddress, ANulByteEndsNoAddressEarly) {
  std::string out = "untouched";
  // The explicit length 14 covers 9 address characters, the NUL and 4 more. Without it the view
  // would stop at the NUL and hold a valid address.
  EXPECT_FALSE(canonical_address(std::string_view("192.0.2.7\0junk", 14), &out));
  EXPECT_EQ(out, "untouched");
}

TEST(ClientAddress, IPv6GroupsByItsSlash64AndIPv4StandsAlone) {
  EXPECT_EQ(address_group("192.0.2.7"), "192.0.2.7");
  // The first four groups make up the 64 bits that are kept; the last four are dropped.
  EXPECT_EQ(address_group("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_EQ(address_group("2001:db8:1:2::1"), address_group("2001:db8:1:2:ffff::9"));
  EXPECT_NE(address_group("2001:db8:1:2::1"), address_group("2001:db8:1:3::1"));
  EXPECT_EQ(address_group("::1"), "::/64");
}

}  // namespace
