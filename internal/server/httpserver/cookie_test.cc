/*
 * Runs cookie reading over a table of header lines and compares written cookies as whole strings,
 * which pins the attribute order as well. Each reading case fills a fresh Header with one Cookie
 * field per line, then asks for the same name, so near matches and refused pairs must be passed
 * over.
 */
#include "internal/server/httpserver/cookie.h"

#include <gtest/gtest.h>

namespace tarno::server::httpserver {
namespace {

TEST(Cookie, FindsTheFirstValidCookieOfAName) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"a=1; tarno_session=abc; b=2"}, "abc"},
      {{"tarno_session=first", "tarno_session=second"}, "first"},
      {{"tarno_session=\"quoted\""}, "quoted"},
      {{"tarno_session="}, ""},
      {{"x_tarno_session=1; tarno_session2=2"}, std::nullopt},
      {{"tarno_session=bad\\value; tarno_session=good"}, "good"},
      {{"  tarno_session=spaced  ;other=1"}, "spaced"},
      {{"novalue; tarno_session=v"}, "v"},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& l : c.lines) h.Add("Cookie", l);
    // Only the first line labels a failure; a case without lines needs the empty label, as it has
    // no element 0.
    EXPECT_EQ(CookieValue(h, "tarno_session"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(Cookie, WritesTheAttributesThatAreSet) {
  EXPECT_EQ(SetCookieValue({.name = "tarno_session",
                            .value = "abc",
                            .path = "/",
                            .max_age = 2592000,
                            .http_only = true,
                            .secure = true,
                            .same_site = "Lax"}),
            "tarno_session=abc; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  // A max_age of 0 is still a set optional, so Max-Age=0 is written, while nullopt below leaves it
  // out.
  EXPECT_EQ(SetCookieValue(
                {.name = "x", .value = "", .path = "/", .max_age = 0, .http_only = false, .secure = false, .same_site = "Lax"}),
            "x=; Path=/; Max-Age=0; SameSite=Lax");
  EXPECT_EQ(SetCookieValue(Cookie{.name = "y", .value = "1", .path = "", .max_age = std::nullopt, .same_site = ""}), "y=1");
}

}  // namespace
}  // namespace tarno::server::httpserver
