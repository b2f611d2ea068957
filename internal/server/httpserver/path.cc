/*
 * Splits a request target into path, query and authority, brings the path to one canonical
 * spelling, and decodes percent escapes. Request::Make uses the three public functions in that
 * order: the raw path from ParseTarget goes through CleanPath with its escapes still in place, and
 * PercentDecode comes last, once the segments are settled. Bad input comes back as a failed Result
 * or nullopt, and no state is kept between calls.
 */
#include "internal/server/httpserver/path.h"

#include <vector>

namespace tarno::server::httpserver {
namespace {

// Takes hex digits in either case; -1 marks anything else, so callers test both digits before
// combining them.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

base::Result<Target> ParseTarget(std::string_view target) {
  Target t;
  std::string_view rest = target;
  if (rest.empty()) return base::Fail("empty request target");
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    auto colon = rest.find("://");
    // npos covers "*" and "host:443"; 0 covers "://x", where the scheme is empty.
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail("request target is not a path");
    }
    for (char c : rest.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return base::Fail("request target is not a path");
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    t.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.empty() || rest.front() == '?') {
      t.escaped_path = "/";
      if (!rest.empty()) t.raw_query = std::string(rest.substr(1));
      return t;
    }
  }
  size_t q = rest.find('?');
  t.escaped_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  // A fragment is never sent by well-behaved clients; drop it if one is.
  if (auto h = t.raw_query.find('#'); h != std::string::npos) t.raw_query.resize(h);
  if (auto h = t.escaped_path.find('#'); h != std::string::npos) t.escaped_path.resize(h);
  if (t.escaped_path.empty()) t.escaped_path = "/";
  return t;
}

namespace {

// Whether cleaning leaves `p` as it is: it starts with "/", holds no escape, and no segment
// but a last one is empty, none is "." or "..". As nearly every request's path is.
bool AlreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.find('%') != std::string_view::npos) return false;
  for (size_t at = 1;;) {
    size_t slash = p.find('/', at);
    // For "/" and "/a/" the last round has at == p.size(), which substr allows; the empty last
    // segment then passes.
    std::string_view seg = p.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    at = slash + 1;
  }
}

}  // namespace

base::Result<std::string> CleanPath(std::string_view p) {
  // The shortcut holds only while AlreadyClean accepts nothing that the steps below would change.
  if (AlreadyClean(p)) return std::string(p);
  // Decode escapes of unreserved characters, validate the others.
  std::string norm;
  norm.reserve(p.size() + 1);
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c != '%') {
      norm.push_back(c);
      continue;
    }
    // Both digits must lie inside the path: in "/%4", i is 1 and 1 + 2 reaches the size, 3.
    if (i + 2 >= p.size()) return base::Fail("malformed escape in path");
    int hi = HexVal(p[i + 1]), lo = HexVal(p[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("malformed escape in path");
    char d = static_cast<char>(hi * 16 + lo);
    if (Unreserved(d)) {
      norm.push_back(d);
    } else {
      // Kept with its digits as sent, so "%2f" and "%2F" stay distinct. "%25" stays too, so
      // "%252e" is not decoded a second time into ".".
      norm.push_back('%');
      norm.push_back(p[i + 1]);
      norm.push_back(p[i + 2]);
    }
    i += 2;
  }

  bool trailing = !norm.empty() && norm.back() == '/';
  // The views point into norm, which must not change until out is built. "/a/%2e%2e/b//c/" becomes
  // "/a/../b//c/" in norm, leaves segments "b" and "c", and returns "/b/c/".
  std::vector<std::string_view> segs;
  std::string_view rest = norm;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  // As in RFC 3986's dot-segment removal, "/a/b/.." and "/a/." name the directory "/a/".
  if (norm.ends_with("/.") || norm.ends_with("/..")) trailing = true;
  std::string out = "/";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segs[i]);
  }
  // With no segments left, out is already "/", and another slash would make it "//".
  if (trailing && out != "/") out.push_back('/');
  return out;
}

// Decodes once, so "%2541" gives "%41". The result can hold any byte, "/" and NUL included, so a
// decoded path must not be split into segments again.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarno::server::httpserver
