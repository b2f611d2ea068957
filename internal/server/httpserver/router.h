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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"

namespace tarno::server::httpserver {

// An answer given from a request's head alone, before its body is read: the error
// convention's status and message.
struct HeadAnswer {
  int status = 0;
  std::string message;
};

// What the route of a request decides from its head, before the body is read
// (Server::Options::inspect_head).
struct HeadDecision {
  // The body limit; unset leaves the server's default.
  std::optional<size_t> max_body_bytes{};
  // A body announced or found over the limit is not answered 413: the handler runs with
  // Request::BodyCutShort() set and no body, and the connection closes after its answer.
  bool pass_oversized = false;
  // Answer at once; the body is never read (the connection closes when one was sent).
  std::optional<HeadAnswer> answer{};
  // The handler may run on the I/O thread that read the request (RouteOptions::runs_inline).
  bool run_inline = false;
};

struct RouteOptions {
  // Largest request body this route accepts; unset leaves the server's default. Bodies
  // announced or found larger are answered 413 before the handler runs, unless
  // pass_oversized hands them to the handler marked cut short.
  std::optional<size_t> max_body_bytes{};
  bool pass_oversized = false;
  // Looks at the head and may answer before the body is read (a missing credential, say).
  // Runs on an I/O thread: must not block.
  std::function<std::optional<HeadAnswer>(const Request& head)> answer_head{};
  // The handler never blocks, streams or upgrades: it answers at once from what it holds,
  // or defers its answer (ResponseWriter::Defer) to whatever will have it. The server then
  // runs it (and the decorator) on the I/O thread that read the request, sparing the
  // hand-off to a worker and back; keep-alive and pipelined requests to it are answered
  // without leaving that thread, and a deferred answer is written by that thread when it
  // comes. A Flush there only buffers, and a WebSocket upgrade is refused (500).
  bool runs_inline = false;
  // For a route whose handler routes further (a Router mounted under a subtree): decides
  // for its requests instead of the fields above; typically that router's Inspect.
  std::function<HeadDecision(const Request& head)> inspect{};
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

  // What the route that `head` (a request without body yet) would take decides before the
  // body is read: its RouteOptions, or its `inspect`; nothing when no route matches. Fits
  // Server::Options::inspect_head. Must not block as long as the routes' hooks do not.
  HeadDecision Inspect(const Request& head) const;

  // Inspect(head).max_body_bytes.
  std::optional<size_t> BodyLimit(const Request& head) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace tarno::server::httpserver
