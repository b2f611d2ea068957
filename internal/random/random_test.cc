#include "internal/random/random.h"

#include <gtest/gtest.h>

#include <set>

namespace tarno::random {
namespace {

TEST(RandomTest, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 3u, 16u, 32u, 1000u}) {
    std::string h = Hex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

TEST(RandomTest, CallsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Hex(16));
  EXPECT_EQ(seen.size(), 100u);
}

// Every digit turns up in both halves of a byte: catches a hex encoder that drops or
// repeats one half, which length and alphabet checks alone would miss.
TEST(RandomTest, BothHalvesOfEachByteAreUsed) {
  std::string h = Hex(4096);
  std::set<char> high, low;
  for (size_t i = 0; i < h.size(); i += 2) {
    high.insert(h[i]);
    low.insert(h[i + 1]);
  }
  EXPECT_EQ(high.size(), 16u);
  EXPECT_EQ(low.size(), 16u);
}

}  // namespace
}  // namespace tarno::random
