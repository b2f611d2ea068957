/*
 * Checks, table by table, how a Tree tells files from directories and how a file name maps to its
 * content type. The trees are built from string literals, whose bytes outlive them.
 */
#include "internal/server/web/tree.h"

#include <gtest/gtest.h>

#include "internal/server/web/mime.h"

namespace tarno::server::web {
namespace {

TEST(Tree, FilesAndDirectories) {
  // Given unsorted on purpose of the lookup: "_apple" shares leading characters with "_app/"
  // without lying below it.
  Tree t({{"index.html", "<html>"}, {"_app/version.json", "{}"}, {"_app/immutable/a.js", "x"},
          {".gitkeep", ""}, {"_apple", "y"}});
  struct Case {
    const char* name;
    bool file, dir;
  };
  // "_app/immutable/" is no directory because IsDir adds a slash itself and then looks for
  // "_app/immutable//".
  const Case cases[] = {
      {"index.html", true, false},     {"_app/version.json", true, false},
      {"_app", false, true},           {"_app/immutable", false, true},
      {"_app/immutable/", false, false}, {"_ap", false, false},
      {"_apple", true, false},         {".gitkeep", true, false},
      {"", false, true},               {"missing", false, false},
      {"index.html/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(t, c.name), c.file) << c.name;
    EXPECT_EQ(t.IsDir(c.name), c.dir) << c.name;
  }
  // Stops the test on a null result, since the next line dereferences the same lookup. An empty
  // file is still found.
  ASSERT_NE(t.Find(".gitkeep"), nullptr);
  EXPECT_EQ(t.Find(".gitkeep")->data, "");
  EXPECT_EQ(t.Find("_app/version.json")->data, "{}");
}

TEST(ContentTypeFor, Table) {
  // "x.MJS" shows that the case of an extension does not matter, and "a.dir/noext" that a dot in a
  // directory name starts none.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"_app/immutable/entry/start.BDDbHo7E.js", "text/javascript; charset=utf-8"},
      {"x.MJS", "text/javascript; charset=utf-8"},
      {"_app/immutable/assets/0.mRl7EorP.css", "text/css; charset=utf-8"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"_app/version.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {".gitkeep", "application/octet-stream"},
      {"a.dir/noext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(ContentTypeFor(name), want) << name;
}

}  // namespace
}  // namespace tarno::server::web
