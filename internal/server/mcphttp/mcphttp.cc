/*
 * Builds the MCP endpoint once and, for each request it lets through, a new tool server tied to
 * that request's caller. New puts the dependencies, in-process transport and schema cache into one
 * shared object, which the handler's closure keeps alive. serverFor then combines them with the
 * request's tenant and bearer token.
 */
#include "internal/server/mcphttp/mcphttp.h"

#include <utility>

#include "internal/mcp/http.h"
#include "internal/mcp/schema.h"
#include "internal/mcp/server.h"
#include "internal/mcpserver/api.h"
#include "internal/mcpserver/runner.h"
#include "internal/mcpserver/vmdialer.h"
#include "internal/server/api/api.h"

namespace tarno::server::mcphttp {

namespace {

// Everything that serverFor shares between requests.
struct shared {
  Deps d;
  std::shared_ptr<api::client::Transport> inproc;
  std::shared_ptr<mcp::SchemaCache> cache;
};

// The MCP server of one request, bound to its caller.
std::shared_ptr<const mcp::Server> serverFor(const shared& s, const httpserver::Request& r) {
  // The tenant comes from user authentication, so the handler must be mounted behind it.
  const std::string tenant = api::TenantFromContext(r);

  api::client::Client c;
  c.base_url = std::string(kInProcessOrigin);
  c.token = bearer(r);
  c.transport = s.inproc;

  vmssh::Dialer dialer;
  dialer.Tenant = tenant;
  dialer.VMUser = s.d.vm_user;
  // TCP and Creds are plain pointers; the shared object owns what they point to.
  dialer.TCP = s.d.tcp.get();
  dialer.Lookup = s.d.lookup;
  dialer.Creds = s.d.creds.get();
  dialer.HostCA = s.d.host_ca;
  dialer.DelegationsURL = s.d.delegations_url;

  mcpserver::Tools tools;
  // The API takes a copy of the client because the delegator below takes the original by move.
  tools.api = std::make_shared<mcpserver::API>(c);
  tools.runner = mcpserver::NewRunner(mcpserver::SSHDialer(std::move(dialer)));
  tools.gate = s.d.gate;
  tools.vm_user = s.d.vm_user;

  mcpserver::Options options;
  options.delegator = NewDelegator(std::move(c));
  options.schema_cache = s.cache;
  return mcpserver::NewServer(std::move(tools), std::move(options));
}

}  // namespace

httpserver::Handler New(Deps d) {
  auto s = std::make_shared<shared>();
  // The router must be copied out before d is moved from below.
  s->inproc = InProcess(d.handler);
  s->cache = std::make_shared<mcp::SchemaCache>();
  s->d = std::move(d);
  httpserver::Handler mcp_handler =
      mcp::StreamableHandler([s](const httpserver::Request& r) { return serverFor(*s, r); });
  return [mcp_handler = std::move(mcp_handler)](httpserver::ResponseWriter& w,
                                                const httpserver::Request& r) {
    // The route passes bodies over kMaxBodyBytes on unread; the caller is authenticated by
    // now, so only signed-in users learn of the limit.
    if (r.BodyCutShort()) {
      httpserver::WriteError(w, 413, "request body too large");
      return;
    }
    mcp_handler(w, r);
  };
}

}  // namespace tarno::server::mcphttp
