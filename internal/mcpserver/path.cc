// Slash-separated path rules for paths in a guest (never this machine's).
#include <vector>

#include "internal/mcpserver/runner.h"

namespace tarno::mcpserver {

// Walks p segment by segment with the kept names on a stack: "./a/./b/../c" pushes a and b, pops b
// at "..", pushes c and gives "a/c".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled: in "../.." the second ".." joins the first. With a root
      // and nothing left to pop, ".." is dropped, so "/../etc" gives "/etc".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ParentDir(std::string_view p) {
  const std::string clean = CleanPath(p);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // Cutting at 0 would return an empty string.
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace tarno::mcpserver
