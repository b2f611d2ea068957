/*
 * Rejects a page with a CR, then scans it twice for inline scripts, as it stands and lower-cased,
 * and wants one from both scans.
 */
#include "internal/server/web/check.h"

#include <string>

#include <fmt/format.h>

#include "internal/server/web/scan.h"

namespace tarno::server::web {

base::Status CheckIndexPage(std::string_view page) {
  if (page.find('\r') != std::string_view::npos) {
    return base::Fail(base::Error(
        "the page holds a carriage return; its inline script would not match the "
        "content-security policy"));
  }
  std::string lower(page);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A lower-case script beside an upper-case one gives 1 and 2 here, so comparing only the exact
  // count would let the page through.
  size_t exact = ScanInlineScripts(page).size();
  size_t any_case = ScanInlineScripts(lower).size();
  if (exact != 1 || any_case != 1) {
    return base::Fail(base::Error(fmt::format(
        "the page holds {} inline scripts ({} in any letter case); the console needs exactly "
        "one, its bootstrap",
        exact, any_case)));
  }
  return {};
}

}  // namespace tarno::server::web
