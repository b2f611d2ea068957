// The tree tarno-server really carries: the console built from web/ (or, in a build
// without it, ".gitkeep" alone).
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/server/web/web.h"
#include "internal/server/web/web_testutil.h"

namespace tarno::server::web {
namespace {

#if TARNO_WEB_CONSOLE_BUILT

// Checks a few files the console build must have produced, and that names are relative to the
// tree's root, as Find expects them.
TEST(Embedded, BuiltConsoleTree) {
  const Tree& t = Embedded();
  ASSERT_NE(t.Find("index.html"), nullptr);
  ASSERT_NE(t.Find("robots.txt"), nullptr);
  ASSERT_NE(t.Find(".gitkeep"), nullptr);
  EXPECT_EQ(t.Find(".gitkeep")->data, "");
  ASSERT_NE(t.Find("_app/version.json"), nullptr);
  // The literals around TARNO_VERSION_TEXT are joined at compile time, so the macro must itself
  // expand to a string literal.
  EXPECT_EQ(t.Find("_app/version.json")->data, "{\"version\":\"" TARNO_VERSION_TEXT "\"}");
  EXPECT_NE(t.Find("robots.txt")->data.find("User-agent: *"), std::string_view::npos);
  int entries = 0;
  for (const File& f : t.Files()) {
    if (f.name.starts_with("_app/immutable/entry/")) ++entries;
    EXPECT_FALSE(f.name.starts_with("/")) << f.name;
  }
  EXPECT_GE(entries, 2);
}

// Recomputes the hash from the page's raw bytes and expects InlineScriptHashes to hold that one
// value.
TEST(Embedded, OneHashOfTheBootstrapWithItsLineBreaks) {
  std::string_view page = Embedded().Find("index.html")->data;
  // The bootstrap, found independently of the scanner: the one "<script>" of the page.
  auto open = page.find("<script>");
  ASSERT_NE(open, std::string_view::npos);
  // 8 is the length of "<script>", so the body starts right after the tag.
  auto body_begin = open + 8;
  auto body_end = page.find("</script>", body_begin);
  ASSERT_NE(body_end, std::string_view::npos);
  std::string_view body = page.substr(body_begin, body_end - body_begin);
  // The line break and the tabs around the code belong to the hashed body; trimming them would
  // give another digest.
  ASSERT_TRUE(body.starts_with("\n")) << body;
  ASSERT_TRUE(body.ends_with("\n\t\t\t")) << body;
  EXPECT_EQ(page.find('\r'), std::string_view::npos);

  const auto& hashes = InlineScriptHashes();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "sha256-" + base::Base64Encode(base::Sha256(body),
                                                      base::Base64Variant::kStandard));
  // Compares addresses, not contents: a second call must return a reference to the same vector.
  EXPECT_EQ(&InlineScriptHashes(), &hashes);  // computed once
}

TEST(Embedded, HandlerServesTheConsole) {
  auto handler = Handler();
  // No file has this path, so the answer is the index page with status 200.
  auto root = testutil::Do(handler, "GET", "/vms/abc");
  EXPECT_EQ(root.status(), 200);
  EXPECT_EQ(root.body(), Embedded().Find("index.html")->data);
  for (const File& f : Embedded().Files()) {
    if (!f.name.ends_with(".js")) continue;
    auto w = testutil::Do(handler, "GET", "/" + std::string(f.name));
    EXPECT_EQ(w.status(), 200) << f.name;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/javascript; charset=utf-8") << f.name;
    EXPECT_EQ(w.body(), f.data) << f.name;
  }
}

#else

// With no index page there is nothing to hash and nothing to fall back to, hence no hashes and a
// 503. The body is kNotBuilt plus the line break that ends the error text.
TEST(Embedded, WithoutTheConsoleOnlyGitkeep) {
  ASSERT_EQ(Embedded().Files().size(), 1u);
  EXPECT_EQ(Embedded().Files()[0].name, ".gitkeep");
  EXPECT_TRUE(InlineScriptHashes().empty());
  auto w = testutil::Do(Handler(), "GET", "/");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), std::string(kNotBuilt) + "\n");
}

#endif

}  // namespace
}  // namespace tarno::server::web
