// The streamable-HTTP transport of MCP, stateless, as an HTTP handler of our server core.
//
// Each POST carries one JSON-RPC message:
//   - a method other than POST: 405 with "Allow: POST" (there is no event stream to GET and
//     no session to DELETE);
//   - a Content-Type other than application/json: 415;
//   - an "MCP-Protocol-Version" header naming a version this server does not speak: 400;
//   - a body that is not one readable message: 400 with a JSON-RPC error (parse error or
//     invalid request, batches included);
//   - a notification, or a client's answer: 202 with no body;
//   - a request: 200, answered by the server that `server_for` builds for this HTTP
//     request. When Accept lists "text/event-stream" the answer is an event stream: the
//     header is sent at once, then each progress notification and finally the response as
//     "event: message" / "data: <json>" events, each flushed as it is written. Otherwise
//     the answer is application/json and progress notifications are dropped.
// No session id is issued or read. Tool handlers run with the request's context, which ends
// when the client goes away (and, once the answer streams, when the server drains).
//
// Limits of its own: none beyond the JSON reader's nesting depth (base::kJsonMaxDepth). The
// body size is bounded by whoever mounts the handler (the server's or the route's limit).
// Nothing of the request (headers, tokens, arguments) is logged here.
//
// Thread-safety: the handler may run on many workers at once; `server_for` must be safe
// for concurrent calls.
#pragma once

#include <functional>
#include <memory>

#include "internal/mcp/server.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"

namespace tarno::mcp {

// Builds (or returns) the server that answers one HTTP request; called only for requests
// that carry a JSON-RPC request. Must not return null.
using ServerFor = std::function<std::shared_ptr<const Server>(const server::httpserver::Request&)>;

server::httpserver::Handler StreamableHandler(ServerFor server_for);

// True when the Accept header lists "text/event-stream" (without q=0).
bool AcceptsEventStream(const server::httpserver::Request& r);

}  // namespace tarno::mcp
