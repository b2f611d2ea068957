/*
 * Pins down how a header block is split into fields, how names become canonical and where the body
 * after the block begins. Most cases are table rows: accepted texts go through ReadMessage,
 * refused ones through ReadHeaderBlock, whose error texts are compared in full, so a reworded
 * message has to be changed here too. HeaderGet is checked on a block read with kEmptyLine.
 */
#include "internal/cloudinit/mime/header.h"

#include <gtest/gtest.h>

namespace tarno::cloudinit::mime {
namespace {

// Only letters change case: in "x1-2y" the byte after the hyphen is a digit, so the "y" behind it
// stays lower case. In "--x" the "x" still follows a hyphen and is raised.
TEST(CanonicalHeaderKeyTest, Table) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"MIME-VERSION", "Mime-Version"},
      {"x-foo-BAR", "X-Foo-Bar"},
      {"content-transfer-encoding", "Content-Transfer-Encoding"},
      {"a", "A"},
      {"--x", "--X"},
      {"x1-2y", "X1-2y"},
      {"bad name", "bad name"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(ReadMessageTest, Table) {
  const struct {
    std::string name;
    std::string text;
    Header want;
    std::string body;
  } cases[] = {
      {"lf", "Content-Type: text/plain\nMIME-Version: 1.0\n\nbody\n",
       {{"Content-Type", {"text/plain"}}, {"Mime-Version", {"1.0"}}}, "body\n"},
      {"crlf", "Content-Type: text/plain\r\nX: y\r\n\r\nbody\r\n",
       {{"Content-Type", {"text/plain"}}, {"X", {"y"}}}, "body\r\n"},
      {"mixed line ends", "A: 1\r\nB: 2\n\r\nrest",
       {{"A", {"1"}}, {"B", {"2"}}}, "rest"},
      {"folded with blanks and tabs",
       "Content-Type: multipart/mixed;\r\n  boundary=\"x\";\r\n\tcharset=utf-8\r\n\r\n",
       {{"Content-Type", {"multipart/mixed; boundary=\"x\"; charset=utf-8"}}}, ""},
      {"blank continuation adds nothing", "A: 1\n \nB: 2\n\n", {{"A", {"1"}}, {"B", {"2"}}}, ""},
      {"values in order under one canonical name", "x-a: 1\nX-A: 2\nx-A: 3\n\n",
       {{"X-A", {"1", "2", "3"}}}, ""},
      {"value trimmed, colon kept", "A:   b: c  \t\n\n", {{"A", {"b: c"}}}, ""},
      {"empty value", "A:\n\nz", {{"A", {""}}}, "z"},
      {"end of text ends the block", "A: b", {{"A", {"b"}}}, ""},
      {"empty block", "\nbody", {}, "body"},
      {"empty text", "", {}, ""},
  };
  for (const auto& c : cases) {
    // The body is a view into c.text, which lives in the table for the whole test.
    auto msg = ReadMessage(c.text);
    ASSERT_TRUE(msg) << c.name << ": " << msg.error().Text();
    EXPECT_EQ(msg->header, c.want) << c.name;
    EXPECT_EQ(msg->body, c.body) << c.name;
  }
}

// Line numbers start at 1. "A : x" is refused because the blank before the colon counts as part of
// the name. "A: b\r\n" fails under kEmptyLine, while ReadMessage above accepts "A: b" with no
// empty line after it.
TEST(ReadHeaderBlockTest, Errors) {
  const struct {
    std::string text;
    BlockEnd end;
    std::string want;
  } cases[] = {
      {"A: b\nno colon here\n\n", BlockEnd::kEmptyLineOrEnd,
       "malformed MIME header: line 2 has no colon"},
      {"Bad Name: x\n\n", BlockEnd::kEmptyLineOrEnd,
       "malformed MIME header: line 1 has an invalid field name"},
      {"A : x\n\n", BlockEnd::kEmptyLineOrEnd,
       "malformed MIME header: line 1 has an invalid field name"},
      {": x\n\n", BlockEnd::kEmptyLineOrEnd,
       "malformed MIME header: line 1 has an invalid field name"},
      {" folded: first\n\n", BlockEnd::kEmptyLineOrEnd,
       "malformed MIME header: line 1 continues no field"},
      {"A: b\r\n", BlockEnd::kEmptyLine, "header block is not ended by an empty line"},
      {"", BlockEnd::kEmptyLine, "header block is not ended by an empty line"},
  };
  for (const auto& c : cases) {
    auto block = ReadHeaderBlock(c.text, c.end);
    ASSERT_FALSE(block) << c.text;
    EXPECT_EQ(block.error().Text(), c.want) << c.text;
  }
}

TEST(ReadHeaderBlockTest, BodyOffsetAfterEmptyLine) {
  auto block = ReadHeaderBlock("A: b\r\n\r\nbody", BlockEnd::kEmptyLine);
  ASSERT_TRUE(block);
  // Four bytes of "A: b" and two CRLF pairs of two bytes each: 4 + 2 + 2 = 8, the index of the
  // first body byte.
  EXPECT_EQ(block->body_offset, 8u);
  EXPECT_EQ(HeaderGet(block->header, "A"), "b");
  EXPECT_EQ(HeaderGet(block->header, "Missing"), "");
}

}  // namespace
}  // namespace tarno::cloudinit::mime
