#include "internal/base/ascii.h"

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

TEST(EqualFoldASCII, FoldsOnlyASCIILetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"LOCATION", "location", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      {"[", "{", false},            // 0x5B and 0x7B differ by 0x20 but are not letters
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: UTF-8 is never folded
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tarno::base
