/*
 * Pins down how user data is classified, from the names and MIME types of the kinds up to the full
 * decision of detectFormat. Three tests loop over tables of inputs and wanted results, so a new
 * case is a new row. The last calls isMIMEMultipart directly, since a formatUnknown from
 * detectFormat would not tell which rule refused the text. The tests share no state.
 */
#include "internal/cloudinit/format.h"

#include <gtest/gtest.h>

#include <string>

namespace tarno::cloudinit {
namespace {

// The kinds are written as plain numbers, so renumbering an enumerator breaks the test. 9 and -1
// lie just outside the named values; the enum's underlying type is fixed as int, so casting them
// is well defined and the functions really receive them.
TEST(FormatTest, Names) {
  const struct {
    int value;
    std::string_view name, part_type;
  } cases[] = {
      {0, "unknown", ""},
      {1, "cloud-config", "text/cloud-config"},
      {2, "shell-script", "text/x-shellscript"},
      {3, "cloud-boothook", "text/cloud-boothook"},
      {4, "include", "text/x-include-url"},
      {5, "part-handler", "text/part-handler"},
      {6, "multipart", ""},
      {7, "jinja-template", ""},
      {8, "gzip", ""},
      {9, "unknown", ""},
      {-1, "unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<format>(c.value)), c.name) << c.value;
    EXPECT_EQ(partType(static_cast<format>(c.value)), c.part_type) << c.value;
  }
}

// In the third row the first two lines are empty and the third loses its leading spaces and its
// carriage return, which leaves "#cloud-config  extra" with both inner spaces. The marker then
// ends at the first of those spaces.
TEST(FormatTest, FirstLineAndMarker) {
  const struct {
    std::string text, line, marker;
  } cases[] = {
      {"", "", ""},
      {" \r\n\t\n\n", "", ""},
      {"\n\n  #cloud-config  extra\r\nrest", "#cloud-config  extra", "#cloud-config"},
      {"\r\n\v\f#!/bin/sh\r\n", "#!/bin/sh", "#!/bin/sh"},
      {"only line", "only line", "only"},
      {"\twith\ttabs\t", "with\ttabs", "with"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstNonBlankLine(c.text), c.line) << c.text;
    EXPECT_EQ(firstMarker(c.text), c.marker) << c.text;
  }
}

TEST(FormatTest, DetectFormat) {
  // The length is needed because the last byte is zero: built from the literal alone, the string
  // would stop there and hold three bytes.
  const std::string gzip_magic("\x1f\x8b\x08\x00", 4);
  const std::string archive =
      "Content-Type: multipart/mixed; boundary=b\nMIME-Version: 1.0\n\n--b\n\nx\n--b--\n";
  // Rows whose text fits two rules fix the order of the rules. The gzip row with a marker behind
  // the magic bytes passes its length as 2 + 13 + 1 = 16, which leaves out the literal's
  // terminating zero.
  const struct {
    std::string name, text;
    format want;
  } cases[] = {
      {"empty", "", formatUnknown},
      {"blank", "  \n\r\n", formatUnknown},
      {"gzip", gzip_magic, formatGzip},
      {"gzip beats every marker", std::string("\x1f\x8b#cloud-config\n", 16), formatGzip},
      {"one gzip byte", "\x1f", formatUnknown},
      {"jinja", "## template: jinja\n#cloud-config\n", formatJinja},
      {"jinja after blank lines, trimmed", "\n  ## template: jinja2 \n", formatJinja},
      {"jinja spelled otherwise", "##template: jinja\n", formatUnknown},
      {"cloud-config", "#cloud-config\nusers: []\n", formatCloudConfig},
      {"cloud-config after blanks", "\n\n   #cloud-config\n", formatCloudConfig},
      {"cloud-config with trailing words", "#cloud-config and more\n", formatCloudConfig},
      {"cloud-config needs the exact word", "#cloud-configs\n", formatUnknown},
      {"cloud-config with CRLF", "#cloud-config\r\na: 1\r\n", formatCloudConfig},
      {"shell script", "#!/bin/bash\necho hi\n", formatShellScript},
      {"shell script, bare #!", "#! /bin/sh\n", formatShellScript},
      {"boothook", "#cloud-boothook\n#!/bin/sh\n", formatBoothook},
      {"include", "#include\nhttp://x/\n", formatInclude},
      {"include-once", "#include-once\nhttp://x/\n", formatInclude},
      {"part-handler", "#part-handler\ndef list_types(): pass\n", formatPartHandler},
      {"multipart", archive, formatMultipart},
      {"multipart with CRLF and folded type",
       "MIME-Version: 1.0\r\nContent-Type: Multipart/Alternative;\r\n boundary=\"x\"\r\n\r\n",
       formatMultipart},
      {"multipart headers after blank lines", "\n\n" + archive, formatUnknown},
      {"multipart type without a subtype", "Content-Type: multipart\n\n", formatUnknown},
      {"other media type", "Content-Type: text/plain\n\nhello\n", formatUnknown},
      {"unparsable media type", "Content-Type: multipart/mixed; boundary\n\n", formatUnknown},
      {"header line but not a message", "Content-Type: multipart/mixed\nnot a header\n\n",
       formatUnknown},
      {"no Content-Type", "Subject: hi\n\nbody\n", formatUnknown},
      {"comment", "# a comment\nContent-Type: multipart/mixed; boundary=b\n\n", formatUnknown},
      {"plain yaml", "users: []\n", formatUnknown},
      {"random text", "hello world\n", formatUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(detectFormat(c.text), c.want) << c.name;
}

// None of these texts has an empty line after its header, so the accepted one also shows that the
// end of the text closes a header block.
TEST(FormatTest, IsMIMEMultipartNeedsHeaderLineFirst) {
  EXPECT_TRUE(isMIMEMultipart("Content-Type: multipart/mixed; boundary=b\n"));
  EXPECT_FALSE(isMIMEMultipart("1Content-Type: multipart/mixed; boundary=b\n"));
  EXPECT_FALSE(isMIMEMultipart("Content_Type: multipart/mixed; boundary=b\n"));
  EXPECT_FALSE(isMIMEMultipart("#Content-Type: multipart/mixed; boundary=b\n"));
  // The first non-blank line is checked, but the message is read from the first byte.
  EXPECT_FALSE(isMIMEMultipart("  Content-Type: multipart/mixed; boundary=b\n"));
}

}  // namespace
}  // namespace tarno::cloudinit
