/*
 * Feeds CappedBuf series of writes below, at and above kOutputCap and checks what it keeps against
 * the same bytes joined without a cap.
 */
#include "internal/mcpserver/cappedbuf.h"

#include <gtest/gtest.h>

namespace tarno::mcpserver {
namespace {

TEST(CappedBuf, KeepsUpToTheCapAndMarksTheRest) {
  struct Case {
    std::string name;
    std::vector<size_t> writes;
    size_t kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, false},
      {"exactly the cap", {kOutputCap}, kOutputCap, false},
      {"exactly the cap in pieces", {kOutputCap - 1, 1, 0}, kOutputCap, false},
      {"one over", {kOutputCap + 1}, kOutputCap, true},
      {"over in pieces", {kOutputCap - 10, 20, 5}, kOutputCap, true},
      {"far over", {3 * kOutputCap}, kOutputCap, true},
  };
  for (const Case& c : cases) {
    CappedBuf b;
    std::string all;
    char next = 'a';
    for (size_t n : c.writes) {
      // Each write gets its own letter, so bytes from the wrong write show up. With writes of
      // cap-10, 20 and 5, the buffer must end in ten "b" and hold no "c".
      std::string chunk(n, next);
      next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      all += chunk;
      b.Write(chunk);
    }
    EXPECT_EQ(b.String().size(), c.kept) << c.name;
    EXPECT_EQ(b.String(), all.substr(0, c.kept)) << c.name;
    EXPECT_EQ(b.Truncated(), c.truncated) << c.name;
  }
}

}  // namespace
}  // namespace tarno::mcpserver
