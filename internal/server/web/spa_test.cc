#include "internal/server/web/spa.h"

#include <gtest/gtest.h>

#include "internal/server/web/web_testutil.h"

namespace tarno::server::web {
namespace {

using testutil::Do;

TEST(SPAHandler, PathsTable) {
  const Tree tree = testutil::ConsoleTree();
  const auto handler = SPAHandler(tree);
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;         // compared when not empty
    std::string type;         // compared when not empty
    std::string location;     // compared when not empty
  };
  const std::string index = testutil::kIndexHTML;
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      // The client's routes get the index page.
      {"GET", "/", 200, index, html, ""},
      {"GET", "/settings", 200, index, html, ""},
      {"GET", "/hosts/0123456789abcdef0123456789abcdef", 200, index, html, ""},
      {"GET", "/vms/0123/console", 200, index, html, ""},
      {"GET", "/vms/", 200, index, html, ""},
      {"GET", "/nothing/here.js", 200, index, html, ""},
      // A directory of the tree is no file: the index page, never a listing.
      {"GET", "/_app/immutable/", 200, index, html, ""},
      {"GET", "/_app", 200, index, html, ""},
      // Climbing above the root is cleaned away first.
      {"GET", "/../../../etc/passwd", 200, index, html, ""},
      {"GET", "/_app/../robots.txt", 200, testutil::kRobots, "text/plain; charset=utf-8", ""},
      // Files are served as they are.
      {"GET", "/robots.txt", 200, testutil::kRobots, "text/plain; charset=utf-8", ""},
      {"GET", "/_app/immutable/entry/start.BDDbHo7E.js", 200, testutil::kStartJS,
       "text/javascript; charset=utf-8", ""},
      {"GET", "/_app/version.json", 200, "{\"version\":\"v0.0.9-pre.1\"}", "application/json",
       ""},
      {"GET", "/robots.txt?x=1", 200, testutil::kRobots, "", ""},
      {"POST", "/settings", 200, index, html, ""},
      // The index page has one address.
      {"GET", "/index.html", 301, "", "", "/"},
      {"GET", "/index.html?next=%2Fsettings", 301, "", "", "/?next=%2Fsettings"},
      {"GET", "/robots.txt/", 301, "", "", "/robots.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = Do(handler, c.method, c.target);
    EXPECT_EQ(w.status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(w.headers().Get("Content-Type"), c.type);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(w.headers().Get("Location"), c.location);
    }
  }
}

TEST(SPAHandler, WithoutIndexEveryOtherPathIs503) {
  const Tree tree(std::vector<File>{{".gitkeep", ""}});
  const auto handler = SPAHandler(tree);
  for (const char* target : {"/", "/settings", "/index.html", "/_app/version.json"}) {
    auto w = Do(handler, "GET", target);
    EXPECT_EQ(w.status(), 503) << target;
    EXPECT_EQ(w.body(), std::string(kNotBuilt) + "\n") << target;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8") << target;
  }
  // A file of the tree is still a file.
  EXPECT_EQ(Do(handler, "GET", "/.gitkeep").status(), 200);
}

TEST(ScanInlineScriptsOfTree, IndexPageOrNothing) {
  const Tree tree = testutil::ConsoleTree();
  EXPECT_EQ(ScanInlineScripts(tree, "index.html"),
            std::vector<std::string>{"sha256-HWJmK22GE8bxWlhwDDLrv+tra1MCoS4w8uHujufVXjs="});
  EXPECT_TRUE(ScanInlineScripts(tree, "missing.html").empty());
  EXPECT_TRUE(ScanInlineScripts(Tree(std::vector<File>{}), "index.html").empty());
}

}  // namespace
}  // namespace tarno::server::web
