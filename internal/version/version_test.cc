/*
 * Tests the version grammar and its order with tables of texts. Parse is checked against exact
 * keys, Less against an ascending list and against chosen pairs, and the two detail helpers
 * directly at their limits. Parse and Ordered are checked on the same rows, so they cannot drift
 * apart unnoticed.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarno::version {
namespace {

TEST(VersionTest, BuildVersionIsOrdered) {
  // Pins the exact build text, so a version change has to be made here as well.
  EXPECT_EQ(Version(), "v0.0.9-pre.1");
  EXPECT_TRUE(Ordered(Version()));
}

struct ParseCase {
  std::string text;
  // nullopt marks a text that Parse must refuse.
  std::optional<Key> key;
};

TEST(VersionTest, Parse) {
  // The accepted rows cover the optional parts alone and combined, and INT64_MAX as the largest
  // component. The refused rows mostly break one rule each: "v1.2.3--gabc" has an empty commit
  // count, "v1.2.3-4" has no hash, and 9223372036854775808 is one past the limit.
  const std::vector<ParseCase> cases = {
      {"v1.2.3", Key{1, 2, 3, 1, 0, 0}},
      {"1.2.3", Key{1, 2, 3, 1, 0, 0}},
      {"v01.002.0003", Key{1, 2, 3, 1, 0, 0}},
      {"v0.0.9-pre.1", Key{0, 0, 9, 0, 1, 0}},
      {"v0.0.9-pre.01", Key{0, 0, 9, 0, 1, 0}},
      {"v0.0.9-pre.1-3-g1a2b3c", Key{0, 0, 9, 0, 1, 3}},
      {"v0.0.9-2-g1a2b3c", Key{0, 0, 9, 1, 0, 2}},
      {"v1.2.3-4-gABC", Key{1, 2, 3, 1, 0, 4}},
      {"v1.2.3-4-gaBc09", Key{1, 2, 3, 1, 0, 4}},
      {"v9223372036854775807.0.0", Key{INT64_MAX, 0, 0, 1, 0, 0}},
      {"v1.2.3-pre.9223372036854775807", Key{1, 2, 3, 0, INT64_MAX, 0}},
      // Not versions.
      {"", std::nullopt},
      {"v", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"v1.2", std::nullopt},
      {"v1.2.3.4", std::nullopt},
      {"v1..3", std::nullopt},
      {"v.1.2", std::nullopt},
      {"v1.2.", std::nullopt},
      {"v1.2.3 ", std::nullopt},
      {" v1.2.3", std::nullopt},
      {"v1.2.3\n", std::nullopt},
      {"v+1.2.3", std::nullopt},
      {"v1.-2.3", std::nullopt},
      {"v1.2.3-", std::nullopt},
      {"v1.2.3-rc.1", std::nullopt},
      {"v1.2.3-pre.1-dirty", std::nullopt},
      {"v1.2.3-pre.", std::nullopt},
      {"v1.2.3-pre.x", std::nullopt},
      {"v1.2.3-pre.1-", std::nullopt},
      {"v1.2.3-pre-1", std::nullopt},
      {"v1.2.3-4-g", std::nullopt},
      {"v1.2.3-4-gxyz", std::nullopt},
      {"v1.2.3-4-abc", std::nullopt},
      {"v1.2.3-4", std::nullopt},
      {"v1.2.3--gabc", std::nullopt},
      {"v1.2.3-4-gabc-5", std::nullopt},
      {"v1.2.3-4-gabc-dirty", std::nullopt},
      {"v1.2.3+build.5", std::nullopt},
      {"v9223372036854775808.0.0", std::nullopt},
      {"v1.2.99999999999999999999", std::nullopt},
      {"v1.2.3-pre.9223372036854775808", std::nullopt},
      {"v1.2.3-9223372036854775808-gabc", std::nullopt},
      {"dev", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text), c.key) << "text: \"" << c.text << "\"";
    EXPECT_EQ(Ordered(c.text), c.key.has_value()) << "text: \"" << c.text << "\"";
  }
}

TEST(VersionTest, ExampleOrderHoldsPairwise) {
  // Ascending, and the order matters to the loops below. The last three key positions run {0,1,0},
  // {0,1,3}, {0,2,0}, {1,0,0}, {1,0,2} for patch 9; patch 10 then outranks them.
  const std::vector<std::string> order = {
      "v0.0.9-pre.1", "v0.0.9-pre.1-3-g1a2b3c", "v0.0.9-pre.2",
      "v0.0.9",       "v0.0.9-2-g1a2b3c",       "v0.0.10",
  };
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = 0; j < order.size(); ++j) {
      // Checks 36 pairs, both ways round and each text against itself, where i < j is false and
      // Less must be too.
      EXPECT_EQ(Less(order[i], order[j]), i < j) << order[i] << " vs " << order[j];
    }
  }
}

struct LessCase {
  std::string a, b;
  // The result expected of Less(a, b) in this direction only; the reverse needs a row of its own.
  bool less;
};

TEST(VersionTest, Less) {
  // A false row can mean equal, greater or unordered, so the equal and unparsable texts appear on
  // both sides. In "v1.2.3-99-gabc" against "v1.2.4-pre.1" the patch numbers 3 and 4 decide before
  // the release flag or commit count is looked at.
  const std::vector<LessCase> cases = {
      {"v0.0.8-pre.1", "v0.0.8", true},
      {"v0.0.8-pre.1", "v0.0.9-pre.1", true},
      {"v0.0.8-pre.1", "v0.0.8-pre.1", false},
      {"v0.0.8", "v0.0.8-pre.1", false},
      // Equal keys: neither way round.
      {"v01.2.3", "v1.2.3", false},
      {"v1.2.3", "v01.2.3", false},
      {"1.2.3", "v1.2.3", false},
      {"v1.2.3-4-gabc", "v1.2.3-4-gdef", false},
      {"v1.2.3-4-gdef", "v1.2.3-4-gabc", false},
      // Numeric, not textual, comparison; each position decides before the next.
      {"v0.0.9", "v0.0.10", true},
      {"v0.10.0", "v0.9.99", false},
      {"v1.0.0", "v0.99.99", false},
      {"v1.2.3-pre.2", "v1.2.3-pre.10", true},
      {"v1.2.3-pre.1-99-gabc", "v1.2.3-pre.2", true},
      {"v1.2.3-99-gabc", "v1.2.4-pre.1", true},
      // Unparsable on either side: never Less.
      {"v1.2.3-rc.1", "v9.9.9", false},
      {"v0.0.1", "v1.2.3-rc.1", false},
      {"v1.2.3-pre.1-dirty", "v9.9.9", false},
      {"v0.0.1", "v1.2.3-pre.1-dirty", false},
      {"v1.2.3-pre.", "v9.9.9", false},
      {"v0.0.1", "v1.2.3-pre.", false},
      {"v1.2.3-4-g", "v9.9.9", false},
      {"v0.0.1", "v1.2.3-4-g", false},
      {"", "v0.0.1", false},
      {"v0.0.1", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Less(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

TEST(VersionTest, Decimal) {
  using detail::Decimal;
  EXPECT_EQ(Decimal("0"), 0);
  EXPECT_EQ(Decimal("007"), 7);
  EXPECT_EQ(Decimal("9223372036854775807"), INT64_MAX);
  // Leading zeros add digits but no value, so a text longer than 19 digits can still fit.
  EXPECT_EQ(Decimal("00009223372036854775807"), INT64_MAX);
  // The last entry is a digit outside ASCII; its UTF-8 bytes all fall outside '0' to '9'.
  for (const char* bad : {"", "9223372036854775808", "-1", "+1", "1a", " 1", "1 ", "0x1", "١"}) {
    EXPECT_EQ(Decimal(bad), std::nullopt) << "\"" << bad << "\"";
  }
}

TEST(VersionTest, IsGitAbbrev) {
  using detail::IsGitAbbrev;
  // One digit after the "g" is enough, and letter case may be mixed.
  for (const char* good : {"g0", "gabcdef", "gABCDEF", "g0123456789aBcDeF"}) {
    EXPECT_TRUE(IsGitAbbrev(good)) << good;
  }
  // The prefix must be a lowercase "g", and the characters after it must all be hexadecimal, so
  // the second "g" of "g1g" and a trailing newline both fail.
  for (const char* bad : {"", "g", "G1", "abc", "g1g", "g-1", "gabc\n", "gxyz"}) {
    EXPECT_FALSE(IsGitAbbrev(bad)) << "\"" << bad << "\"";
  }
}

}  // namespace
}  // namespace tarno::version
