/*
 * Runs the URL parser and the address splitter over tables of inputs, good and bad, and compares
 * the parts of those that should succeed. Failing rows state only that they fail, because the
 * loops skip the part checks for them. One more test guards the promise that error texts hold
 * nothing from the input.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

// The defaults are empty strings, so a row need name only the parts it expects to be filled; parts
// left out are still compared and must be empty.
struct UrlCase {
  const char* raw;
  bool ok;
  const char* scheme = "";
  const char* host = "";
  const char* path = "";
  const char* opaque = "";
  const char* query = "";
};

TEST(ParseURL, Table) {
  const UrlCase cases[] = {
      {"https://example.com:8443", true, "https", "example.com:8443", ""},
      {"HTTPS://Example.com", true, "https", "Example.com", ""},
      {"https://example.com/", true, "https", "example.com", "/"},
      {"https://example.com/a/b", true, "https", "example.com", "/a/b"},
      {"https://example.com?x=1#frag", true, "https", "example.com", "", "", "x=1"},
      {"http://[::1]:8080", true, "http", "[::1]:8080", ""},
      {"http://user:pw@h:1/p", true, "http", "h:1", "/p"},
      {"https://", true, "https", "", ""},
      {"https:///x", true, "https", "", "/x"},
      {"https:host", true, "https", "", "", "host"},
      // A bare host:port reads as scheme "example.com" with an opaque part.
      {"example.com:8443", true, "example.com", "", "", "8443"},
      {"10.0.0.1:8443", false},  // first path segment with a colon
      {"/just/a/path", true, "", "", "/just/a/path"},
      {"://x", false},
      {"http://h:port", false},
      {"http://h:80x", false},
      {"http://[::1", false},
      {"http://a b", false},
      {"http://h/%zz", false},
      {"http://h/\x01", false},
      {"http://%41bc", false},  // ASCII may not be escaped in a host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    // ASSERT ends the test at the first row with the wrong outcome, before u is dereferenced
    // without a value. The trace above names the row.
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->raw_query, c.query);
  }
}

TEST(ParseURL, ErrorsDoNotRepeatTheInput) {
  // The port is what fails here, with a credential earlier in the text. Neither that nor the bad
  // port may show up in the message.
  auto u = ParseURL("http://s3cr3t@h:nope");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(u.error().Text().find("nope"), std::string::npos);
}

struct HostPortCase {
  const char* in;
  bool ok;
  const char* host = "";
  const char* port = "";
};

// The rows with stray brackets cover both searches at the end of SplitHostPort: "a[b]:4" trips on
// '[' and "a]:4" on ']'. "[]:1" shows that an empty host in brackets is accepted.
TEST(SplitHostPort, Table) {
  const HostPortCase cases[] = {
      {"example.com:8443", true, "example.com", "8443"},
      {"[::1]:443", true, "::1", "443"},
      {":443", true, "", "443"},
      {"host:", true, "host", ""},
      {"[]:1", true, "", "1"},
      {"example.com", false},
      {"::1:443", false},
      {"[::1]", false},
      {"[::1]443", false},
      {"[::1]]:4", false},
      {"a[b]:4", false},
      {"a]:4", false},
      {"[::1:4", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
}  // namespace tarno::base
