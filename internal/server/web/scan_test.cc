/*
 * Checks the scanner against digests computed outside this code, so a mistake in hashing or
 * encoding cannot hide in both the result and the expectation.
 */
#include "internal/server/web/scan.h"

#include <gtest/gtest.h>

namespace tarno::server::web {
namespace {

// Digests made with: printf '<body>' | openssl dgst -sha256 -binary | base64
constexpr char kBoot[] = "sha256-HWJmK22GE8bxWlhwDDLrv+tra1MCoS4w8uHujufVXjs=";  // "\n  boot();\n"
// Each body has its own digest, so an expected list shows which scripts were found and in what
// order.
constexpr char kA[] = "sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4=";     // "a()"
constexpr char kB[] = "sha256-cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc=";     // "b()"
constexpr char kX[] = "sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE=";     // "x"

TEST(ScanInlineScripts, Table) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> want;
  };
  // Where a skipped script stands beside a kept one, the single expected digest shows that the
  // scan goes on after the skip. The unclosed cases check that it ends without a result.
  const Case cases[] = {
      {"body with its line breaks", "<body><script>\n  boot();\n</script></body>", {kBoot}},
      {"attributes kept out of the body", "<script type=\"module\" nonce=\"n\">a()</script>", {kA}},
      {"two scripts in page order", "<script>a()</script><p></p><script>b()</script>", {kA, kB}},
      {"src skipped", "<script src=\"/x.js\"></script><script>a()</script>", {kA}},
      {"data-src skipped like src", "<script data-src=\"/x.js\">b()</script><script>a()</script>",
       {kA}},
      {"SRC in capitals skipped", "<script SRC=\"/x.js\">b()</script>", {}},
      {"empty body skipped", "<script></script><script>x</script>", {kX}},
      {"upper-case tag not matched", "<SCRIPT>a()</SCRIPT><Script>b()</Script>", {}},
      {"body ends at the first close tag", "<script>a()</script>b()</script>", {kA}},
      {"no close tag", "<script>a()", {}},
      {"no end of the open tag", "<script", {}},
      {"no script", "<html><body>hello</body></html>", {}},
      {"empty page", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanInlineScripts(c.page), c.want) << c.name;
  }
}

// The CRs do not stop the scan, so there is still one hash. It differs from kBoot because the body
// has two more bytes, one "\r" before each line break.
TEST(ScanInlineScripts, HashesRawBytesCarriageReturnsIncluded) {
  // Browsers would hash "\n" here; the build refuses pages with CR for this reason.
  auto crlf = ScanInlineScripts("<script>\r\n  boot();\r\n</script>");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_NE(crlf[0], kBoot);
}

}  // namespace
}  // namespace tarno::server::web
