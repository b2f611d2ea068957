/*
 * Checks which media types ParseMediaType accepts, with the type and parameters it returns, and
 * which it refuses, with the exact error text.
 */
#include "internal/cloudinit/mime/mediatype.h"

#include <gtest/gtest.h>

namespace tarno::cloudinit::mime {
namespace {

// The rows show that only the type and the parameter names lose their case ("Boundary=AbC" gives
// boundary, AbC), that blanks around ";" and "=" are ignored, and that a semicolon or "=" inside
// quotes belongs to the value.
TEST(ParseMediaTypeTest, Accepts) {
  const struct {
    std::string in;
    std::string type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"multipart/mixed; boundary=\"frontier\"", "multipart/mixed", {{"boundary", "frontier"}}},
      {"Multipart/Alternative;Boundary=AbC", "multipart/alternative", {{"boundary", "AbC"}}},
      {"text/plain; charset=\"utf-8\"; format=flowed", "text/plain",
       {{"charset", "utf-8"}, {"format", "flowed"}}},
      {"a/b; x=\"q\\\"uo\\\\te\"", "a/b", {{"x", "q\"uo\\te"}}},
      {"a/b; boundary=\"a; b=c\"", "a/b", {{"boundary", "a; b=c"}}},
      {"a/b; x=\"\"", "a/b", {{"x", ""}}},
      {"  a/b  ;  x = 1 ;", "a/b", {{"x", "1"}}},
      {"a/b;", "a/b", {}},
      {"multipart", "multipart", {}},
      {"text/x-shellscript", "text/x-shellscript", {}},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.in);
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().Text();
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

// The message tells which stage failed: the type is checked before any parameter is looked at.
// "x=1; X=2" is well formed but repeats a name once case is ignored, so it has an error of its
// own.
TEST(ParseMediaTypeTest, Refuses) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "malformed media type"},
      {"/b", "malformed media type"},
      {"a/", "malformed media type"},
      {"a/b c", "malformed media type"},
      {"a/b/c", "malformed media type"},
      {"a/b; x", "malformed media type parameter"},
      {"a/b; x=", "malformed media type parameter"},
      {"a/b; =1", "malformed media type parameter"},
      {"a/b; x=\"unterminated", "malformed media type parameter"},
      {"a/b; x=1 y=2", "malformed media type parameter"},
      {"a/b; x=1; X=2", "media type parameter x given twice"},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.in);
    ASSERT_FALSE(mt) << c.in;
    EXPECT_EQ(mt.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tarno::cloudinit::mime
