// Request-target parsing and path cleaning, applied before routing.
//
// Cleaning works on the path as sent, escapes kept, so that an escaped "/" ("%2F") never
// becomes a separator. First every escape of an unreserved character (letters, digits,
// "-", ".", "_", "~") is decoded, so "%2e%2e" counts as ".."; then "//" collapses, "."
// segments go and ".." removes the segment before it (never above the root). A trailing
// "/" is kept, and a path ending in "/." or "/.." ends in "/" (RFC 3986's dot-segment
// removal: "/a/b/.." is "/a/"). The result always begins with "/".
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::httpserver {

struct Target {
  std::string escaped_path;  // as sent
  std::string raw_query;     // after "?", undecoded
  std::string authority;     // of an absolute-form target, else ""
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") target. Fails on
// anything else ("*", authority form, a relative path).
base::Result<Target> ParseTarget(std::string_view target);

// The cleaned path, escapes kept (see above). Fails on a malformed escape ("%", "%4", "%zz").
base::Result<std::string> CleanPath(std::string_view escaped_path);

// Decodes every %XX escape; `plus_as_space` also reads "+" as " " (query components).
// nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

}  // namespace tarno::server::httpserver
