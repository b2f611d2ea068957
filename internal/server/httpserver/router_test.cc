// Routing, path cleaning and the security headers, without a network.
#include "internal/server/httpserver/router.h"

#include <gtest/gtest.h>

#include "internal/server/httpserver/path.h"
#include "internal/server/httpserver/recorder.h"
#include "internal/server/httpserver/security.h"

namespace tarno::server::httpserver {
namespace {

// A handler that answers with its own name and the path values it was given.
Handler Named(std::string name) {
  // The name is captured by copy because the handler outlives this call. Values are written in the
  // fixed order id, a, b, and empty ones are left out, so a body such as "pair a=x b=y" shows both
  // the route and its wildcards.
  return [name](ResponseWriter& w, const Request& r) {
    std::string out = name;
    for (const char* key : {"id", "a", "b"}) {
      if (!r.PathValue(key).empty()) out += std::string(" ") + key + "=" + std::string(r.PathValue(key));
    }
    (void)w.Write(out);
  };
}

// Registers overlapping patterns, so that most requests below have more than one candidate and the
// body tells which one won.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Handle("GET /things/{id}", Named("get-thing")));
    ASSERT_TRUE(router_.Handle("DELETE /things/{id}", Named("delete-thing")));
    // Registered after the wildcard pattern it overlaps, so a router that took the first match
    // would fail the tests.
    ASSERT_TRUE(router_.Handle("GET /things/special", Named("special")));
    ASSERT_TRUE(router_.Handle("POST /pairs/{a}/{b}", Named("pair")));
    ASSERT_TRUE(router_.Handle("/static/", Named("static")));
    ASSERT_TRUE(router_.Handle("/api/", Named("api-prefix")));
    ASSERT_TRUE(router_.Handle("GET /api/v1/enroll", Named("enroll-get")));
    // The only route here with a body limit; ReportsTheRouteBodyLimit reads it back.
    ASSERT_TRUE(router_.Handle("POST /api/v1/enroll", Named("enroll-post"), {.max_body_bytes = 16384}));
    ASSERT_TRUE(router_.Handle("/livez", Named("livez")));
    ASSERT_TRUE(router_.Handle("HEAD /head-only", Named("head-exact")));
    ASSERT_TRUE(router_.Handle("GET /head-only", Named("head-via-get")));
  }

  // Calls the router directly with a request that Make has cleaned, and returns what the handler
  // wrote.
  Recorder Serve(std::string_view method, std::string_view target) {
    auto r = Request::Make(method, target);
    EXPECT_TRUE(r) << target;
    Recorder w;
    router_(w, *r);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, ChoosesTheMostSpecificPattern) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/things/42", 200, "get-thing id=42"},
      {"HEAD", "/things/42", 200, "get-thing id=42"},  // GET patterns take HEAD
      {"DELETE", "/things/42", 200, "delete-thing id=42"},
      {"GET", "/things/special", 200, "special"},       // literal beats wildcard
      {"DELETE", "/things/special", 200, "delete-thing id=special"},
      {"GET", "/things/a%2Fb", 200, "get-thing id=a/b"},  // escaped "/" stays in the segment
      {"POST", "/pairs/x/y", 200, "pair a=x b=y"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/static/css/site.css", 200, "static"},
      {"PUT", "/api/v1/whatever", 200, "api-prefix"},   // prefix without method takes all
      {"GET", "/api/v1/enroll", 200, "enroll-get"},
      {"POST", "/api/v1/enroll", 200, "enroll-post"},
      {"PUT", "/api/v1/enroll", 200, "api-prefix"},     // falls to the prefix, as the table says
      {"POST", "/livez", 200, "livez"},
      {"HEAD", "/head-only", 200, "head-exact"},        // own method beats GET-for-HEAD
      {"GET", "/head-only", 200, "head-via-get"},
  };
  for (const auto& c : cases) {
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    // The status is 200 in every case, so the body is what proves the choice of route. The
    // recorder keeps the body of a HEAD answer too, which lets the HEAD cases be checked the same
    // way.
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
  }
}

// The Allow value gathers the methods of every pattern matching the path, not just the most
// specific. "/things/special" also matches both "{id}" patterns, so DELETE is listed, and GET
// appears once although two patterns give it.
TEST_F(RouterTest, AnswersNotFoundAndMethodNotAllowed) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // The empty string stands for an answer without the header, as each 404 must be.
    const char* allow;
  } cases[] = {
      {"PUT", "/things/42", 405, "DELETE, GET, HEAD"},
      {"POST", "/things/special", 405, "DELETE, GET, HEAD"},
      {"GET", "/pairs/x/y", 405, "POST"},
      {"GET", "/things/", 404, ""},      // a wildcard needs a non-empty segment
      {"GET", "/things/1/2", 404, ""},
      {"GET", "/static", 404, ""},       // a subtree pattern does not take its bare name
      {"GET", "/livez/", 404, ""},
      {"GET", "/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.headers().Get("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body(), c.status == 404 ? "not found\n" : "method not allowed\n");
  }
}

// The two nullopt results have different causes: the GET route sets no limit, and the last path
// matches no route.
TEST_F(RouterTest, ReportsTheRouteBodyLimit) {
  auto post = Request::Make("POST", "/api/v1/enroll");
  auto get = Request::Make("GET", "/api/v1/enroll");
  auto none = Request::Make("POST", "/nowhere");
  EXPECT_EQ(router_.BodyLimit(*post), std::optional<size_t>(16384));
  EXPECT_EQ(router_.BodyLimit(*get), std::nullopt);
  EXPECT_EQ(router_.BodyLimit(*none), std::nullopt);
}

// A route decides from the head: its own options and hook, or a router mounted under it.
TEST(RouterInspect, DecidesFromTheHeadThroughMountedRouters) {
  // The inner patterns carry the full path because mounting strips no prefix: the inner router
  // matches the same request path as the root.
  Router inner;
  ASSERT_TRUE(inner.Handle("POST /api/v1/public", Named("public"),
                           {.max_body_bytes = 16384, .pass_oversized = true}));
  ASSERT_TRUE(inner.Handle("/api/v1/", Named("private"),
                           {.max_body_bytes = 1 << 20,
                            .pass_oversized = true,
                            .answer_head = [](const Request& h) -> std::optional<HeadAnswer> {
                              // Returning nullopt lets the request go on to its body and handler.
                              // Only the header's presence is tested, so its value does not matter
                              // here.
                              if (h.Headers().Has("Authorization")) return std::nullopt;
                              return HeadAnswer{401, "sign in required"};
                            }}));
  Router root;
  // The router is copied twice, as the handler and into the hook. Both copies share one table, so
  // inspecting and routing cannot disagree about the routes.
  ASSERT_TRUE(root.Handle("/api/", inner,
                          {.inspect = [inner](const Request& h) { return inner.Inspect(h); }}));
  ASSERT_TRUE(root.Handle("/livez", Named("livez")));

  auto head = [](std::string_view method, std::string_view target, bool auth) {
    auto r = Request::Make(method, target);
    EXPECT_TRUE(r);
    if (auth) r->MutableHeaders().Set("Authorization", "Bearer x");
    return *r;
  };
  // The exact pattern beats the "/api/v1/" subtree, so the credential hook is not run although no
  // header is set. The limit and pass_oversized reach the root through its inspect hook.
  HeadDecision pub = root.Inspect(head("POST", "/api/v1/public", false));
  EXPECT_EQ(pub.max_body_bytes, std::optional<size_t>(16384));
  EXPECT_TRUE(pub.pass_oversized);
  EXPECT_FALSE(pub.answer);

  // This path matches only the subtree pattern, whose hook answers when the header is missing.
  HeadDecision refused = root.Inspect(head("GET", "/api/v1/other", false));
  ASSERT_TRUE(refused.answer);
  EXPECT_EQ(refused.answer->status, 401);
  EXPECT_EQ(refused.answer->message, "sign in required");

  HeadDecision allowed = root.Inspect(head("POST", "/api/v1/other", true));
  EXPECT_FALSE(allowed.answer);
  // An accepted request keeps its route's own limit, 1048576 bytes, and not the 16384 of the
  // public route.
  EXPECT_EQ(allowed.max_body_bytes, std::optional<size_t>(1 << 20));

  // A route registered without options leaves every field of the decision at its default.
  HeadDecision plain = root.Inspect(head("GET", "/livez", false));
  EXPECT_FALSE(plain.answer);
  EXPECT_FALSE(plain.max_body_bytes);
  EXPECT_FALSE(plain.pass_oversized);
  // An unmatched path gives an empty decision, not a 404; that answer comes from operator() later.
  EXPECT_FALSE(root.Inspect(head("GET", "/nowhere", false)).answer);

  // The mounted router also routes: the request reaches the inner handler.
  Recorder w;
  // Routing does not run the head hooks; operator() goes straight to the handler at each level.
  root(w, head("POST", "/api/v1/public", false));
  EXPECT_EQ(w.body(), "public");
}

TEST(RouterPatterns, RefusesMalformedAndDuplicatePatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{id}", Named("x")));
  // All but the last are malformed. "GET /a/{other}" is well formed but differs from the
  // registered pattern in its wildcard name alone, which makes it a duplicate.
  for (const char* bad : {"", "GET", "GET a", "/a/{}", "/a/{id", "/a//b", "/{x}/{x}",
                          "/a/b{c}", "GET /a/{other}"}) {
    EXPECT_FALSE(r.Handle(bad, Named("y"))) << bad;
  }
  // The same path under another method is no duplicate, and the refusals before it have left the
  // router usable.
  EXPECT_TRUE(r.Handle("POST /a/{id}", Named("z")));
}

// Cleaning works on the escaped path. A "~" comes out decoded while "%20" stays escaped, ".."
// stops at the root, and "/a/b/.." keeps a trailing slash as "/a/". With "%2e%2e%2f" the segment
// is longer than "..", so it is not resolved.
TEST(CleanPath, CollapsesAndResolvesSegments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a/"},
      {"/../../x", "/x"},
      {"/static/%2e%2e/secret", "/secret"},     // escaped dots are dots
      {"/static/%2E%2e%2fsecret", "/static/..%2fsecret"},  // an escaped "/" is no separator
      {"/%7euser", "/~user"},
      {"/a%20b", "/a%20b"},
  };
  for (const auto& c : cases) {
    auto got = CleanPath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // The cases cover an escape with no digits, with one digit, with two that are not hexadecimal,
  // and with only the first one wrong.
  for (const char* bad : {"/%", "/%4", "/%zz", "/a%g0"}) EXPECT_FALSE(CleanPath(bad)) << bad;
}

TEST(RequestMake, SplitsTargetAndDecodesQuery) {
  // The first segment is cancelled by "..", leaving "/c". The query has a repeated name, an
  // escaped value and a name without "=", one for each rule checked below.
  auto r = Request::Make("GET", "/a%20b/../c?x=1&y=a+b%21&x=2&flag");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path(), "/c");
  EXPECT_EQ(r->QueryValue("x"), "1");
  EXPECT_EQ(r->QueryValue("y"), "a b!");
  // A name without "=" counts as present with an empty value, unlike an absent one, which gives
  // nullopt.
  EXPECT_EQ(r->QueryValue("flag"), "");
  EXPECT_EQ(r->QueryValue("nope"), std::nullopt);
  EXPECT_FALSE(Request::Make("GET", "*"));
  EXPECT_FALSE(Request::Make("GET", "relative/path"));
  // The absolute form is accepted: its authority, port included, becomes the host, and only the
  // rest is the path.
  auto abs = Request::Make("GET", "http://example.com:8080/x?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Path(), "/x");
  EXPECT_EQ(abs->Host(), "example.com:8080");
}

TEST(Security, PolicyListsInlineScriptHashesInOrder) {
  EXPECT_EQ(ContentSecurityPolicy({}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self'; connect-src 'self'; "
            "frame-ancestors 'none'; base-uri 'self'; form-action 'self'; object-src 'none'");
  std::vector<std::string> hashes = {"sha256-AAAA", "sha256-BBBB"};
  std::string csp = ContentSecurityPolicy(hashes);
  // The search text includes the separators on both sides, so it also fails if another source is
  // added to the directive or the order changes.
  EXPECT_NE(csp.find("; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "), std::string::npos) << csp;
}

TEST(Security, HeadersReplaceEarlierValuesAndHonourForwardedProto) {
  Decorator d = SecurityHeaders("policy");
  auto plain = Request::Make("GET", "/");
  Header h;
  // Set beforehand with a different value, to show that the decorator replaces a field. The count
  // of one below would fail if it only added a second value.
  h.Set("X-Frame-Options", "SAMEORIGIN");
  d(*plain, h);
  std::vector<std::string> names;
  for (const auto& [n, v] : h.Fields()) names.push_back(n);
  EXPECT_EQ(h.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.Values("X-Frame-Options").size(), 1u);
  EXPECT_EQ(h.Get("Content-Security-Policy"), "policy");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  // Neither TLS nor a forwarded protocol is present, so the header must be absent.
  EXPECT_FALSE(h.Has("Strict-Transport-Security"));

  auto proxied = Request::Make("GET", "/");
  // The upper-case value checks that the protocol is compared without regard to case.
  proxied->MutableHeaders().Set("X-Forwarded-Proto", "HTTPS");
  Header h2;
  d(*proxied, h2);
  // The age is in seconds: 63072000 / 86400 is 730 days.
  EXPECT_EQ(h2.Get("Strict-Transport-Security"), "max-age=63072000");

  auto tls = Request::Make("GET", "/");
  // The TLS flag is enough by itself; no forwarded header is set on this request.
  tls->SetTLS(true);
  Header h3;
  d(*tls, h3);
  EXPECT_EQ(h3.Get("Strict-Transport-Security"), "max-age=63072000");
}

}  // namespace
}  // namespace tarno::server::httpserver
