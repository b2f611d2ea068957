/*
 * Checks the name rules at their edges: lengths at and just over the limit, hyphens at either end,
 * upper case, and trailing line feeds. The table tests use EXPECT in a loop, so one failing case
 * is printed and the others still run.
 */
#include "internal/names/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarno::names {
namespace {

struct Case {
  // A std::string, not a char pointer, so that a case can hold a NUL byte.
  std::string text;
  bool ok;
};

TEST(NamesTest, IsRFC1123Label) {
  // The hyphen-filled case is 1 + 61 + 1 = 63 characters, the longest allowed, and shows that
  // inner hyphens are not limited.
  const std::vector<Case> cases = {
      {"a", true},
      {"7", true},
      {"web-1", true},
      {"a--b", true},
      {std::string(63, 'a'), true},
      {"a" + std::string(61, '-') + "z", true},
      {std::string(64, 'a'), false},
      {"", false},
      {"-", false},
      {"Web", false},
      {"web_1", false},
      {"-web", false},
      {"web-", false},
      {"web\n", false},
      {"web ", false},
      {"a.b", false},
      {std::string("we\0b", 4), false},
      {"wéb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRFC1123Label(c.text), c.ok) << "\"" << c.text << "\"";
  }
}

TEST(NamesTest, IsSHA256Hex) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The cases cut to 63 characters plus one more have the right length, so only the character
  // check can reject them.
  const std::vector<Case> cases = {
      {good, true},
      {std::string(64, 'f'), true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {good.substr(0, 63), false},
      {good + "0", false},
      {good.substr(0, 63) + "g", false},
      {good + "\n", false},
      {good.substr(0, 63) + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSHA256Hex(c.text), c.ok) << "\"" << c.text << "\"";
  }
}

TEST(NamesTest, IsNetworkName) {
  // Only the exact text "nat" is reserved; "nat0" and "my-nat" pass.
  const std::vector<Case> cases = {
      {"nat", false},
      {"nat0", true},
      {"my-nat", true},
      {"na", true},
      {"lan", true},
      {"0", true},
      {std::string(32, 'n'), true},
      {std::string(33, 'n'), false},
      {"", false},
      {"-lan", false},
      {"lan-", false},
      {"Lan", false},
      {"lan_1", false},
      {"lan\n", false},
      {"nat\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNetworkName(c.text), c.ok) << "\"" << c.text << "\"";
  }
}

TEST(NamesTest, OSServesNamedNetworks) {
  EXPECT_TRUE(OSServesNamedNetworks("linux"));
  // The comparison is exact: neither case nor a trailing blank is forgiven.
  for (const char* os : {"", "Linux", "linux ", "darwin", "windows", "freebsd"}) {
    EXPECT_FALSE(OSServesNamedNetworks(os)) << "\"" << os << "\"";
  }
}

TEST(NamesTest, ConnectNameSplitsAtFirstDot) {
  std::string cn = ConnectName("acme", "web-1");
  EXPECT_EQ(cn, "acme.web-1");
  size_t dot = cn.find('.');
  EXPECT_EQ(cn.substr(0, dot), "acme");
  EXPECT_EQ(cn.substr(dot + 1), "web-1");
}

}  // namespace
}  // namespace tarno::names
