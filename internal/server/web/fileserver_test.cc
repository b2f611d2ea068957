/*
 * Drives a FileServer over the fixture tree through the test helper and checks status, headers and
 * body of the recorded answers. Most tests use one small script file whose bytes are known, so
 * that range results can be written out by hand.
 */
#include "internal/server/web/fileserver.h"

#include <gtest/gtest.h>

#include "internal/server/web/web_testutil.h"

namespace tarno::server::web {
namespace {

using testutil::Do;

class FileServerTest : public ::testing::Test {
 protected:
  const Tree tree_ = testutil::ConsoleTree();
  // Holds a reference to tree_, so tree_ must stay declared before it: members are built in
  // declaration order and destroyed in reverse.
  const httpserver::Handler files_ = FileServer(tree_);
  const std::string js_ = "/_app/immutable/entry/start.BDDbHo7E.js";
  const std::string js_body_ = testutil::kStartJS;  // 26 bytes
};

TEST_F(FileServerTest, WholeFile) {
  auto w = Do(files_, "GET", js_);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), js_body_);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(w.headers().Has("Last-Modified"));
  EXPECT_FALSE(w.headers().Has("Content-Range"));
}

TEST_F(FileServerTest, RootIsTheIndexPage) {
  auto w = Do(files_, "GET", "/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), testutil::kIndexHTML);
}

// The file has 26 bytes, so "bytes=-3" starts at 23 and "bytes=26-" is the first start past the
// end. POST shows that the Range header counts only for GET and HEAD.
TEST_F(FileServerTest, Ranges) {
  struct Case {
    const char* method;
    std::initializer_list<std::pair<const char*, const char*>> headers;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::string size = std::to_string(js_body_.size());
  const Case cases[] = {
      {"GET", {{"Range", "bytes=0-5"}}, 206, "bytes 0-5/" + size, "export"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "bytes 23-25/" + size, "{}\n"},
      {"HEAD", {{"Range", "bytes=7-14"}}, 206, "bytes 7-14/" + size, "function"},
      {"GET", {{"Range", "bytes=26-"}}, 416, "bytes */" + size, "invalid range\n"},
      {"GET", {{"Range", "bytes=x"}}, 416, "bytes */" + size, "invalid range\n"},
      {"GET", {{"Range", "bytes=0-1,4-5"}}, 200, "", js_body_},
      // No validators exist, so a conditional range always gets the whole file.
      {"GET", {{"Range", "bytes=0-5"}, {"If-Range", "\"abc\""}}, 200, "", js_body_},
      {"POST", {{"Range", "bytes=0-5"}}, 200, "", js_body_},
  };
  for (const auto& c : cases) {
    auto w = Do(files_, c.method, js_, c.headers);
    SCOPED_TRACE(c.headers.begin()->second);
    EXPECT_EQ(w.status(), c.status);
    // Cases answered 200 expect an empty string, which is what Get gives for a header that was not
    // set.
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range);
    // The recorder keeps a HEAD body; the HTTP core sends none.
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST_F(FileServerTest, IfMatchWithoutEntityTagsFails) {
  EXPECT_EQ(Do(files_, "GET", js_, {{"If-Match", "\"abc\""}}).status(), 412);
  EXPECT_EQ(Do(files_, "GET", js_, {{"If-Match", "*"}}).status(), 200);
}

// "/_app/" fails because the tree has neither "_app/index.html" nor a file "_app"; "/_app" is
// looked up as a file and is not redirected to the form with a slash.
TEST_F(FileServerTest, NoListingsAndNoGuesses) {
  for (const char* target : {"/_app/", "/_app/immutable/", "/_app", "/missing.js"}) {
    EXPECT_EQ(Do(files_, "GET", target).status(), 404) << target;
  }
}

// The redirect is made from the path alone, before any lookup: "/_app/index.html" is redirected
// although no such page exists. A query string is carried over.
TEST_F(FileServerTest, IndexRedirects) {
  for (auto [target, location] : std::vector<std::pair<std::string, std::string>>{
           {"/index.html", "/"}, {"/_app/index.html", "/_app/"}, {"/index.html?a=b", "/?a=b"}}) {
    auto w = Do(files_, "GET", target);
    EXPECT_EQ(w.status(), 301) << target;
    EXPECT_EQ(w.headers().Get("Location"), location) << target;
  }
}

}  // namespace
}  // namespace tarno::server::web
