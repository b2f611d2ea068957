/*
 * Checks CleanPath and ParentDir from one table, each row holding an input, its clean form and its
 * parent. Both functions get the raw input, so ParentDir is also seen to clean a path before it
 * cuts the last name.
 */
#include <gtest/gtest.h>

#include "internal/mcpserver/runner.h"

namespace tarno::mcpserver {
namespace {

TEST(Path, CleanAndParent) {
  struct Case {
    std::string in, clean, parent;
  };
  const std::vector<Case> cases = {
      {"", ".", "."},
      {"note.txt", "note.txt", "."},
      {"/note.txt", "/note.txt", "/"},
      {"/", "/", "/"},
      {"a/b/c.txt", "a/b/c.txt", "a/b"},
      {"//srv///data//x", "/srv/data/x", "/srv/data"},
      {"./a/./b/../c", "a/c", "a"},
      {"/../etc/passwd", "/etc/passwd", "/etc"},
      {"../up/x", "../up/x", "../up"},
      {"a/..", ".", "."},
      {"/home/ubuntu/d1/d2/f/", "/home/ubuntu/d1/d2/f", "/home/ubuntu/d1/d2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(ParentDir(c.in), c.parent) << c.in;
  }
}

}  // namespace
}  // namespace tarno::mcpserver
