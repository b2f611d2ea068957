/*
 * Turns the server's configuration into the API's settings and puts the API's routers on the root
 * router. Each mount stops at the first route that fails and returns its error.
 */
#include "internal/server/boot/api.h"

namespace tarno::server::boot {

api::Config APIConfig(const config::Config& cfg, const std::string& cert_fingerprint) {
  api::Config c;
  c.HostSecret = cfg.host_secret;
  for (const auto& [arch, img] : cfg.default_images) c.DefaultImages[arch] = {img.url, img.sha256};
  c.ServerCertSHA256 = cert_fingerprint;
  c.AdvertiseHTTP = cfg.advertise_http;
  c.AdvertiseQUIC = cfg.advertise_quic;
  // Filled by position, so the order of these six values must follow the fields of the target
  // struct.
  c.OIDC = {cfg.oidc.issuer,     cfg.oidc.client_id,       cfg.oidc.client_secret,
            cfg.oidc.public_url, cfg.oidc.allowed_domains, cfg.oidc.allowed_identities};
  return c;
}

base::Status MountAPI(api::API& a, httpserver::Router& root) {
  httpserver::Router rest = a.Handler();
  httpserver::Router auth = a.AuthHandler();
  // The inner lambda holds its own copy of the router, as it outlives this function.
  auto inspect = [](httpserver::Router r) {
    return [r](const httpserver::Request& head) { return r.Inspect(head); };
  };
  if (auto s = root.Handle("/api/", rest, {.inspect = inspect(rest)}); !s) return s;
  return root.Handle("/auth/", auth, {.inspect = inspect(auth)});
}

base::Status MountMCP(api::API& a, httpserver::Router& root, mcphttp::Deps d) {
  // Must be set before `d` is moved into the endpoint.
  d.handler = a.Handler();
  httpserver::Handler mcp = a.UserAuth(mcphttp::New(std::move(d)));
  const httpserver::RouteOptions opts{.max_body_bytes = mcphttp::kMaxBodyBytes,
                                      .pass_oversized = true};
  if (auto s = root.Handle("/mcp", mcp, opts); !s) return s;
  return root.Handle("/mcp/", mcp, opts);
}

}  // namespace tarno::server::boot
