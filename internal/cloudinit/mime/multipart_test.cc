/*
 * Tests the multipart reader and writer against archives spelled out byte for byte. Most cases run
 * through ReadAll, which drives NextPart and ReadBody in turn and gathers the parts, so a whole
 * archive is compared at once. One test calls the reader directly to cover skipped bodies and
 * repeated reads, and the writer's output is both compared as text and read back.
 */
#include "internal/cloudinit/mime/multipart.h"
#include "internal/cloudinit/mime/multipart_testutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarno::cloudinit::mime {
namespace {

using testutil::ReadPart;

// Leaves max_parts at its default, so no test here runs into the part limit.
base::Result<std::vector<ReadPart>> ReadAll(std::string_view body, std::string_view boundary) {
  return testutil::ReadAllParts(body, boundary);
}

// Each body uses the boundary "b". A body keeps every line end but the last: "two\r\n\r\n--b--"
// gives "two\r\n". Nothing after the closing line counts, even when it looks like another part,
// and a line such as "--bb" or "--b x" is body text because more than blanks follows "--b".
TEST(MultipartReaderTest, Reads) {
  const Header plain = {{"Content-Type", {"text/plain"}}};
  const struct {
    std::string name;
    std::string body;
    std::vector<ReadPart> want;
  } cases[] = {
      {"crlf with preamble and epilogue",
       "preamble line\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\ntwo\r\n\r\n--b--\r\nepilogue\r\n--b\r\nignored",
       {{plain, "one"}, {plain, "two\r\n"}}},
      {"lf only", "--b\nContent-Type: text/plain\n\none\nline\n--b\n\ntwo\n--b--\n",
       {{plain, "one\nline"}, {{}, "two"}}},
      {"mixed line ends", "--b\r\nContent-Type: text/plain\n\r\none\n--b\r\n\ntwo\r\n--b--",
       {{plain, "one"}, {{}, "two"}}},
      {"transport padding", "--b \t\r\n\r\nx\r\n--b--  \r\n", {{{}, "x"}}},
      {"empty bodies", "--b\r\n\r\n--b\r\nA: 1\r\n\r\n\r\n--b--\r\n",
       {{{}, ""}, {{{"A", {"1"}}}, ""}}},
      {"lines that only look like boundaries",
       "--b\r\n\r\n--bb\r\n--b x\r\n -- b\r\n---b\r\n--b-x\r\n--b--",
       {{{}, "--bb\r\n--b x\r\n -- b\r\n---b\r\n--b-x"}}},
      {"close right away", "--b--\r\n--b\r\n\r\nnever\r\n", {}},
      {"quoted-printable decoded and its field hidden",
       "--b\r\nContent-Transfer-Encoding: Quoted-Printable\r\nContent-Type: text/plain\r\n\r\n"
       "a=3Db=\r\nc\r\n--b--\r\n",
       {{plain, "a=bc"}}},
      {"base64 left as it is, field kept",
       "--b\r\nContent-Transfer-Encoding: base64\r\n\r\naGVs\r\nbG8=\r\n--b--\r\n",
       {{{{"Content-Transfer-Encoding", {"base64"}}}, "aGVs\r\nbG8="}}},
      {"nested multipart stays one opaque part",
       "--b\r\nContent-Type: multipart/mixed; boundary=inner\r\n\r\n"
       "--inner\r\n\r\ninside\r\n--inner--\r\n--b--\r\n",
       {{{{"Content-Type", {"multipart/mixed; boundary=inner"}}},
         "--inner\r\n\r\ninside\r\n--inner--"}}},
      {"folded part header", "--b\r\nContent-Type: text/plain;\r\n charset=x\r\n\r\ny\r\n--b--",
       {{{{"Content-Type", {"text/plain; charset=x"}}}, "y"}}},
  };
  for (const auto& c : cases) {
    auto parts = ReadAll(c.body, "b");
    ASSERT_TRUE(parts) << c.name << ": " << parts.error().Text();
    EXPECT_EQ(*parts, c.want) << c.name;
  }
}

// The stored prefix is "--b-", so "--b---" leaves "--" and closes the archive. The part behind it
// must not show up in the result.
TEST(MultipartReaderTest, BoundaryThatEndsInAHyphen) {
  // "--b---" closes an archive with boundary "b-"; it is no delimiter line of it.
  auto parts = ReadAll("--b-\r\n\r\nx\r\n--b---\r\n--b-\r\n\r\nafter the close", "b-");
  ASSERT_TRUE(parts) << parts.error().Text();
  EXPECT_EQ(*parts, (std::vector<ReadPart>{{{}, "x"}}));
}

// The prefix "next:" or "body:" comes from the test helper and tells which call failed; "part N:"
// comes from the reader. An archive with no closing line fails in ReadBody, since the part's
// header was read without trouble.
TEST(MultipartReaderTest, Refuses) {
  const struct {
    std::string name, body, boundary, want;
  } cases[] = {
      {"empty boundary", "--\r\n\r\nx\r\n----\r\n", "", "next: multipart boundary is empty"},
      {"no boundary line", "just text\r\n--other\r\n", "b",
       "next: no boundary line in the multipart body"},
      {"no close", "--b\r\n\r\nbody without end\r\n", "b",
       "body: part 1: the text ends inside the body"},
      {"part header without empty line", "--b\r\nA: 1\r\n", "b",
       "next: part 1: header block is not ended by an empty line"},
      {"malformed part header", "--b\r\n\r\nx\r\n--b\r\nnot a header\r\n\r\n--b--", "b",
       "next: part 2: malformed MIME header: line 1 has no colon"},
  };
  for (const auto& c : cases) {
    auto parts = ReadAll(c.body, c.boundary);
    ASSERT_FALSE(parts) << c.name;
    EXPECT_EQ(parts.error().Text(), c.want) << c.name;
  }
}

TEST(MultipartReaderTest, NextPartSkipsAnUnreadBody) {
  MultipartReader r("--b\r\nA: 1\r\n\r\nskipped\r\n--b\r\nA: 2\r\n\r\nread\r\n--b--", "b");
  auto first = r.NextPart();
  // Two checks in one: the call succeeded, and it returned a header and not the end of the
  // archive.
  ASSERT_TRUE(first && *first);
  // The first body is still unread, so this call has to scan past "skipped" to reach the second
  // boundary line.
  auto second = r.NextPart();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(HeaderGet(**second, "A"), "2");
  auto body = r.ReadBody();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "read");
  EXPECT_FALSE(r.ReadBody());  // read once only
  auto end = r.NextPart();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // A skipped part counts, the closing line does not.
  EXPECT_EQ(r.parts_read(), 2u);
}

TEST(MultipartWriterTest, LayoutAndReadBack) {
  MultipartWriter w("XYZ");
  // The names are given out of order on purpose: the map sorts them, so Content-Type is written
  // before Mime-Version. The values of X-Multi keep their order, "b" before "a".
  const Header h1 = {{"Mime-Version", {"1.0"}}, {"Content-Type", {"text/plain"}},
                     {"X-Multi", {"b", "a"}}};
  w.AddPart(h1, "first\r\nbody");
  w.AddPart({}, "");
  w.AddPart({{"A", {"1"}}}, "last\n");
  const std::string out = w.Finish();
  // The part with no header and no body still gets its empty line, which ends the header block.
  EXPECT_EQ(out,
            "--XYZ\r\nContent-Type: text/plain\r\nMime-Version: 1.0\r\nX-Multi: b\r\n"
            "X-Multi: a\r\n\r\nfirst\r\nbody"
            "\r\n--XYZ\r\n\r\n"
            "\r\n--XYZ\r\nA: 1\r\n\r\nlast\n"
            "\r\n--XYZ--\r\n");
  auto parts = ReadAll(out, "XYZ");
  ASSERT_TRUE(parts) << parts.error().Text();
  // "last\n" keeps its line feed, because the reader takes off only the CRLF that the writer put
  // before the closing boundary.
  const std::vector<ReadPart> want = {{h1, "first\r\nbody"}, {{}, ""}, {{{"A", {"1"}}}, "last\n"}};
  EXPECT_EQ(*parts, want);
}

}  // namespace
}  // namespace tarno::cloudinit::mime
