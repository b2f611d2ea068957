// The MCP endpoint: the tools of internal/mcpserver as an HTTP handler that start-up mounts
// at "/mcp" and "/mcp/" behind the API's user authentication.
//
// Every HTTP request gets a brand-new MCP server bound to its caller: the tenant that user
// authentication attached, the caller's own bearer token for the REST API, an SSH dialer
// for that tenant and a command runner over it. The tools reach the REST API without
// leaving the process: the API client's transport (`InProcess`) calls the API's handler on
// the caller's thread and records the answer. Nothing of a request survives it.
//
// Thread-safety: New runs once at start-up; the handler it returns serves many requests at
// once. Shared between requests are only the Deps (read-only), the in-process transport
// (each round trip has its own recorder) and the schema cache (safe for concurrent use).
// Ownership: the handler keeps the Deps' collaborators alive.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/mcpserver/tools.h"
#include "internal/server/api/client/client.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/vmssh/vmssh.h"
#include "internal/sshkey/key.h"

namespace tarno::server::mcphttp {

// The largest MCP request body; a larger one is answered 413 once the caller is
// authenticated (a 3 MiB file written into a guest travels base64-encoded in one call).
inline constexpr size_t kMaxBodyBytes = 16 << 20;

// The origin of the in-process client's URLs. It never reaches the network: the in-process
// transport reads only the path of each request (".invalid" can never resolve).
inline constexpr std::string_view kInProcessOrigin = "http://tarno-api.invalid";

// What start-up gives New.
struct Deps {
  // The API's REST router (a second Handler() of the API, without the server's security
  // headers), called in-process with its head decisions.
  httpserver::Router handler;
  std::shared_ptr<vmssh::Credentials> creds;  // the delegated credentials
  std::shared_ptr<vmssh::TCPDialer> tcp;      // tunnels to guests (the sync service)
  vmssh::VMLookup lookup;                     // a tenant's VM by name
  sshkey::PublicKey host_ca;                  // the server SSH CA; empty without a gate
  std::string gate;                           // ssh_gate_domain as configured ("" unset)
  std::string vm_user;                        // "ubuntu"
  // The URL of "/api/v1/delegations" on the public URL; the bare path without one.
  std::string delegations_url;
};

// The endpoint. Requests whose body went over kMaxBodyBytes (mount the route with that
// limit and pass_oversized) are answered 413 "request body too large"; everything else goes
// to the MCP library's stateless streamable-HTTP handler with serverFor.
httpserver::Handler New(Deps d);

// The value of the request's Authorization header with a leading "Bearer " (exactly that,
// case-sensitive) removed; unchanged when it does not begin so; "" without the header.
std::string bearer(const httpserver::Request& r);

// The in-process transport: each round trip builds a request for the URL's path, carrying
// the caller's context, applies the router's head decision as the HTTP server would (an
// answer from the head, the body limit), calls the router on the calling thread with a
// recorder, and returns what was recorded (the status 200 unless set, the first WriteHeader
// winning; no body for 204 and 304). It never fails; it cannot stream or upgrade, so a
// WebSocket dial fails.
std::shared_ptr<api::client::Transport> InProcess(httpserver::Router h);

// The tools' delegation flow over the request's in-process API client.
std::shared_ptr<mcpserver::Delegator> NewDelegator(api::client::Client c);

}  // namespace tarno::server::mcphttp
