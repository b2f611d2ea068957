/*
 * Parses patterns into routes kept in one vector and scans all of it for each request. Handle
 * parses, refuses duplicates and appends; operator() and Inspect both go through Table::Find,
 * which splits the escaped path, filters routes by path and then by method, and keeps the more
 * specific candidate. A match points into that vector and may view the request's path, so no
 * pattern may be added, and the request must live, while a match is in use. Registration order
 * does not affect which route wins.
 */
#include "internal/server/httpserver/router.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "internal/server/httpserver/path.h"

namespace tarno::server::httpserver {

// Outside the anonymous namespace: Router::Table, a class of router.h, holds routes.
struct Segment {
  bool wildcard = false;
  std::string text;  // the literal, decoded, or the wildcard's name
};

struct Route {
  std::string method;  // "" takes every method
  std::vector<Segment> segs;
  // The pattern ended in "/". That slash is not kept as a segment: "/a/" is {"a"} with this set,
  // and "/" has no segments at all.
  bool subtree = false;
  Handler handler;
  RouteOptions options;
};

// The request path's segments, decoded: "/" is {""}, "/a/" is {"a", ""}. Views into the
// path itself while no segment holds an escape (nothing to allocate, as for nearly every
// request); else into `decoded_`, which then owns them. Outside the anonymous namespace
// too: Router::Table's matches hold one.
class PathSegments {
 public:
  PathSegments() = default;
  PathSegments(const PathSegments&) = delete;  // the views may point into decoded_
  PathSegments& operator=(const PathSegments&) = delete;

  // Call once per object, since it appends and never clears. False means the path lacks its
  // leading "/" or holds a malformed escape; callers then treat the request as matching nothing.
  bool Split(std::string_view escaped) {
    if (escaped.empty() || escaped.front() != '/') return false;
    escaped.remove_prefix(1);
    const bool plain = escaped.find('%') == std::string_view::npos;
    if (!plain) {
      // Splitting comes before decoding, so "/things/a%2Fb" gives "things" and "a/b" rather than
      // three segments.
      for (std::string_view rest = escaped;;) {
        size_t slash = rest.find('/');
        auto seg = PercentDecode(rest.substr(0, slash));
        if (!seg) return false;
        decoded_.push_back(std::move(*seg));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      // The views are taken only once decoded_ has stopped growing; a reallocation during the loop
      // above could leave earlier views dangling.
      for (const auto& d : decoded_) segs_.push_back(d);
      return true;
    }
    for (;;) {
      size_t slash = escaped.find('/');
      segs_.push_back(escaped.substr(0, slash));
      if (slash == std::string_view::npos) break;
      escaped.remove_prefix(slash + 1);
    }
    return true;
  }

  size_t size() const { return segs_.size(); }
  std::string_view operator[](size_t i) const { return segs_[i]; }

 private:
  // A few segments in place; a longer path spills to the heap.
  boost::container::small_vector<std::string_view, 8> segs_;
  std::vector<std::string> decoded_;
};

namespace {

// Leaves handler and options for Handle to fill in. "GET /api/{x}/" gives method "GET", the
// literal "api", the wildcard "x" and subtree set.
base::Result<Route> ParsePattern(std::string_view pattern) {
  Route r;
  std::string_view path = pattern;
  if (!pattern.empty() && pattern.front() != '/') {
    size_t sp = pattern.find(' ');
    if (sp == std::string_view::npos || sp == 0) return base::Fail("pattern has no path");
    std::string_view method = pattern.substr(0, sp);
    if (!IsToken(method)) {
      return base::Fail("pattern has a malformed method");
    }
    r.method = std::string(method);
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  if (path.empty() || path.front() != '/') return base::Fail("pattern path must begin with /");
  path.remove_prefix(1);
  if (path.empty() || path.back() == '/') {
    r.subtree = true;
    if (!path.empty()) path.remove_suffix(1);
  }
  std::set<std::string, std::less<>> names;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty()) return base::Fail("pattern has an empty segment");
    Segment s;
    if (seg.front() == '{') {
      // The shortest wildcard is three characters, as in "{a}"; "{}" has no name.
      if (seg.size() < 3 || seg.back() != '}') return base::Fail("pattern has a malformed wildcard");
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
      for (char c : s.text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return base::Fail("pattern has a malformed wildcard");
      }
      if (!names.insert(s.text).second) return base::Fail("pattern uses a wildcard name twice");
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return base::Fail("pattern has a malformed wildcard");
      }
      // Literals are decoded as request segments are, so both sides compare in the same form. The
      // brace check above sees the raw text, so an escaped brace is accepted as a literal.
      auto decoded = PercentDecode(seg);
      if (!decoded) return base::Fail("pattern has a malformed escape");
      s.text = std::move(*decoded);
    }
    r.segs.push_back(std::move(s));
  }
  return r;
}

// Wildcard names are ignored: "GET /a/{id}" and "GET /a/{other}" have the same shape. Methods must
// be equal, so GET and HEAD patterns may share a path.
bool SameShape(const Route& a, const Route& b) {
  if (a.method != b.method || a.subtree != b.subtree || a.segs.size() != b.segs.size()) {
    return false;
  }
  for (size_t i = 0; i < a.segs.size(); ++i) {
    if (a.segs[i].wildcard != b.segs[i].wildcard) return false;
    if (!a.segs[i].wildcard && a.segs[i].text != b.segs[i].text) return false;
  }
  return true;
}

bool PathMatches(const Route& r, const PathSegments& segs) {
  // A subtree needs at least one segment beyond its own. For "/static/" the request "/static/"
  // splits into {"static", ""} and matches, while "/static" has one segment and does not.
  if (r.subtree ? segs.size() <= r.segs.size() : segs.size() != r.segs.size()) return false;
  for (size_t i = 0; i < r.segs.size(); ++i) {
    if (r.segs[i].wildcard) {
      if (segs[i].empty()) return false;
    } else if (r.segs[i].text != segs[i]) {
      return false;
    }
  }
  return true;
}

// 3: the request's own method, 2: a GET pattern taking HEAD, 1: any method, 0: no match.
int MethodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 1;
  if (r.method == method) return 3;
  if (r.method == "GET" && method == "HEAD") return 2;
  return 0;
}

// True when `a` is more specific than `b`; both match the same path.
bool MoreSpecific(const Route& a, const Route& b, std::string_view method) {
  // The loop ends once an index passes the end of either pattern. Two literals at one position
  // need no comparison: both patterns match the path, so their texts are equal.
  for (size_t i = 0;; ++i) {
    bool ha = i < a.segs.size(), hb = i < b.segs.size();
    if (ha && hb) {
      if (a.segs[i].wildcard != b.segs[i].wildcard) return !a.segs[i].wildcard;
      continue;
    }
    // The shorter pattern must be a subtree here, or it would not match the same path. So
    // "/api/v1/enroll" beats "/api/".
    if (ha != hb) return ha;
    if (a.subtree != b.subtree) return !a.subtree;
    return MethodRank(a, method) > MethodRank(b, method);
  }
}

}  // namespace

struct Router::Table {
  std::vector<Route> routes;

  struct Match {
    const Route* route = nullptr;
    // Tells a 405 from a 404 when route stays null.
    bool path_matched = false;
    PathSegments segs;  // views into the request's path
  };

  // Expects a fresh `m`, because Split appends to its segments. An unsplittable path leaves route
  // null and path_matched false.
  void Find(const Request& r, Match& m) const {
    if (!m.segs.Split(r.EscapedPath())) return;
    for (const Route& route : routes) {
      if (!PathMatches(route, m.segs)) continue;
      m.path_matched = true;
      // A route that refuses the method drops out before specificity counts, so a PUT to a path
      // with only GET and POST patterns can still fall to a subtree pattern taking every method.
      if (MethodRank(route, r.Method()) == 0) continue;
      if (m.route == nullptr || MoreSpecific(route, *m.route, r.Method())) m.route = &route;
    }
  }

  std::string Allow(const Request& r) const {
    // The set removes duplicates and sorts the names, giving for example "DELETE, GET, HEAD".
    std::set<std::string> methods;
    PathSegments segs;
    if (!segs.Split(r.EscapedPath())) return {};
    for (const Route& route : routes) {
      if (!PathMatches(route, segs) || route.method.empty()) continue;
      methods.insert(route.method);
      if (route.method == "GET") methods.insert("HEAD");
    }
    std::string out;
    for (const auto& m : methods) {
      if (!out.empty()) out += ", ";
      out += m;
    }
    return out;
  }
};

// The table exists from construction on, and copies of the router also see patterns registered
// later through another copy.
Router::Router() : table_(std::make_shared<Table>()) {}

base::Status Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto route = ParsePattern(pattern);
  if (!route) return base::Failw(route.error(), "pattern \"{}\"", pattern);
  for (const Route& other : table_->routes) {
    if (SameShape(other, *route)) {
      // Refusing duplicates also means that two routes matching one request never tie in
      // MoreSpecific.
      return base::Failf("pattern \"{}\" duplicates an earlier pattern", pattern);
    }
  }
  route->handler = std::move(handler);
  route->options = options;
  table_->routes.push_back(std::move(*route));
  return {};
}

void Router::operator()(ResponseWriter& w, const Request& r) const {
  Table::Match m;
  table_->Find(r, m);
  if (m.route == nullptr) {
    if (m.path_matched) {
      w.Headers().Set("Allow", table_->Allow(r));
      WriteError(w, 405, "method not allowed");
    } else {
      WriteError(w, 404, "not found");
    }
    return;
  }
  // A router mounted as another's handler receives the same request, so its values replace those
  // of the outer router.
  r.path_values_.clear();
  for (size_t i = 0; i < m.route->segs.size(); ++i) {
    if (m.route->segs[i].wildcard) {
      // Index i names the same segment in pattern and path, as PathMatches checked. The value is
      // copied because the match's segments end with this call.
      r.path_values_.emplace_back(m.route->segs[i].text, std::string(m.segs[i]));
    }
  }
  m.route->handler(w, r);
}

HeadDecision Router::Inspect(const Request& head) const {
  Table::Match m;
  table_->Find(head, m);
  if (m.route == nullptr) return {};
  const RouteOptions& o = m.route->options;
  // The hook replaces the whole decision; the route's other options are not consulted.
  if (o.inspect) return o.inspect(head);
  HeadDecision d{.max_body_bytes = o.max_body_bytes, .pass_oversized = o.pass_oversized,
                 .run_inline = o.runs_inline};
  if (o.answer_head) d.answer = o.answer_head(head);
  return d;
}

std::optional<size_t> Router::BodyLimit(const Request& head) const {
  // This runs the route's hooks too, and drops any answer they give.
  return Inspect(head).max_body_bytes;
}

}  // namespace tarno::server::httpserver
