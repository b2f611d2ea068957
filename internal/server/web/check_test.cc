/*
 * Runs CheckIndexPage over small literal pages, comparing only success or failure, then pins the
 * whole error text for one of them.
 */
#include "internal/server/web/check.h"

#include <gtest/gtest.h>

namespace tarno::server::web {
namespace {

TEST(CheckIndexPage, Table) {
  struct Case {
    const char* name;
    std::string page;
    bool ok;
  };
  // The scanner skips empty bodies and scripts with a src, so pages holding nothing else count 0
  // inline scripts and fail like those with two.
  const Case cases[] = {
      {"one bootstrap", "<html><body><script>\n  boot();\n</script></body></html>\n", true},
      {"one bootstrap beside module scripts", "<script src=\"/a.js\"></script><script>b()</script>",
       true},
      {"a CR anywhere", "<html>\r\n<body><script>\n  boot();\n</script></body></html>", false},
      {"a CR in the script", "<script>\r\n  boot();\r\n</script>", false},
      {"no inline script", "<html><script src=\"/a.js\"></script></html>", false},
      {"two inline scripts", "<script>a()</script><script>b()</script>", false},
      {"an upper-case one besides", "<script>a()</script><SCRIPT>b()</SCRIPT>", false},
      {"empty body only", "<script></script>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckIndexPage(c.page).has_value(), c.ok) << c.name;
  }
  // Both tags are lower-case already, so the two counts agree at 2.
  EXPECT_EQ(CheckIndexPage("<script>a()</script><script>b()</script>").error().Text(),
            "the page holds 2 inline scripts (2 in any letter case); the console needs exactly "
            "one, its bootstrap");
}

}  // namespace
}  // namespace tarno::server::web
