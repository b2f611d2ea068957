// Start-up's part for the REST API and the browser sign-in: the API's settings from the
// configuration, its creation, and its two mounts on the root router. Kept apart so that
// the steps move as one when start-up changes shape.
//
// Thread-safety: start-up's thread only.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/server/api/api.h"
#include "internal/server/config/config.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/mcphttp/mcphttp.h"
#include "internal/server/release/release.h"
#include "internal/server/syncsvc/syncsvc.h"

namespace tarno::server::boot {

// The API's Config: host_secret, default_images, the certificate fingerprint, the
// advertised addresses and the six oidc settings.
api::Config APIConfig(const config::Config& cfg, const std::string& cert_fingerprint);

// Mounts the API's handler at "/api/" (its head decisions included) and its sign-in
// handler at "/auth/".
base::Status MountAPI(api::API& a, httpserver::Router& root);

// Mounts the MCP endpoint at "/mcp" and "/mcp/" behind the API's user authentication,
// with `d.handler` set to a further REST router of the API for the in-process calls. The
// route takes bodies up to mcphttp::kMaxBodyBytes and passes longer ones on unread, so that
// the caller is authenticated before the endpoint answers 413.
base::Status MountMCP(api::API& a, httpserver::Router& root, mcphttp::Deps d);

// The release poller as the API's source of the latest release. Borrows the poller: the
// Server stops serving the API before it destroys either.
class ReleaseSourceOf final : public api::ReleaseSource {
 public:
  explicit ReleaseSourceOf(const release::Client& client) : client_(client) {}
  std::shared_ptr<const relmanifest::Manifest> Latest() const override { return client_.Latest(); }

 private:
  const release::Client& client_;
};

// The sync service as the API's keeper of agent upgrade offers. Borrows the service, as
// ReleaseSourceOf borrows the poller.
class AgentUpgraderOf final : public api::AgentUpgrader {
 public:
  explicit AgentUpgraderOf(syncsvc::Service& sync) : sync_(sync) {}
  void ClearAgentUpgrade(std::string_view host_id) override { sync_.ClearAgentUpgrade(host_id); }
  void OfferAgentUpgrade(std::string_view host_id, std::string_view version, std::string_view url,
                         std::string_view sha256) override {
    sync_.OfferAgentUpgrade(host_id, version, url, sha256);
  }
  api::PendingUpgrade PendingAgentUpgrade(std::string_view host_id) const override {
    syncsvc::PendingUpgrade p = sync_.PendingAgentUpgrade(host_id);
    return {p.version, p.age, p.found};
  }

 private:
  syncsvc::Service& sync_;
};

}  // namespace tarno::server::boot
