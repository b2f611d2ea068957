/*
 * Checks the decoder on escapes, joined lines, trailing blanks and malformed input, which has to
 * come through unchanged.
 */
#include "internal/cloudinit/mime/quotedprintable.h"

#include <gtest/gtest.h>

namespace tarno::cloudinit::mime {
namespace {

// The zero byte row gives its length, as a plain literal would stop there. In "=3D=\n=3D" the last
// "=" of the first line joins the lines, leaving "==".
TEST(DecodeQuotedPrintableTest, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a=3Db", "a=b"},
      {"a=3db", "a=b"},  // lower-case hex, as some writers produce
      {"=C3=A9t=C3=A9", "\xC3\xA9t\xC3\xA9"},
      {"=00=FF", std::string("\0\xFF", 2)},
      {"ab=\r\ncd", "abcd"},
      {"ab=  \ncd", "abcd"},
      {"ab  \r\ncd\t\n", "ab\r\ncd\n"},
      {"a\nb\r\nc", "a\nb\r\nc"},
      {"=ZZ and =4", "=ZZ and =4"},
      {"end=", "end"},
      {"x=\n", "x"},
      {"=3D=\n=3D", "=="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuotedPrintable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarno::cloudinit::mime
