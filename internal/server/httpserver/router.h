// Routing of requests by method and path pattern.
//
// A pattern is an optional method and a space, then a path: "GET /api/v1/vms/{id}",
// "/livez", "/api/". A path segment "{name}" matches one non-empty segment and its decoded
// value is read with Request::PathValue("name"). A path ending in "/" matches itself and
// everything below it; any other path matches exactly. A pattern without a method takes
// every method; a "GET" pattern also takes HEAD.
//
// Of the patterns that match a request the most specific wins: comparing segment by
// segment from the left, a literal beats a wildcard, a longer pattern beats a subtree
// pattern that ends earlier, an exact path beats a subtree pattern of the same segments;
// then a pattern with the request's own method beats a "GET" pattern taking HEAD, which
// beats a pattern without method. When no pattern matches the path the answer is 404
// "not found"; when some match the path but none takes the method, 405 "method not
// allowed" with an "Allow" header listing the methods that would.
//
// Routing uses the request's cleaned path (the server cleans it before routing; see
// path.h), split at "/" as sent, so an escaped "/" stays inside one segment.
//
// Thread-safety: register every pattern before the router serves; afterwards routing is
// safe from any number of threads. A Router is a cheap handle: copies share one table.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"

namespace tarno::server::httpserver {

struct RouteOptions {
  // Largest request body this route accepts; unset leaves the server's default. Bodies
  // announced or found larger are answered 413 before the handler runs.
  std::optional<size_t> max_body_bytes;
};

class Router {
 public:
  Router();

  // Registers `pattern`. Fails on a malformed pattern (no leading "/", an empty or
  // unterminated "{...}", a wildcard name used twice) or one that duplicates an earlier
  // pattern (same method and same path shape).
  base::Status Handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  // Routes `r` and calls the matching handler, or answers 404/405.
  void operator()(ResponseWriter& w, const Request& r) const;

  // The body limit of the route that `head` (a request without body yet) would take;
  // nullopt when that route sets none or nothing matches. Fits Server::Options::body_limit.
  std::optional<size_t> BodyLimit(const Request& head) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace tarno::server::httpserver
