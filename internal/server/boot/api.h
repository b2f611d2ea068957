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

namespace tarno::server::boot {

// The API's Config: host_secret, default_images, the certificate fingerprint, the
// advertised addresses and the six oidc settings.
api::Config APIConfig(const config::Config& cfg, const std::string& cert_fingerprint);

// Mounts the API's handler at "/api/" (its head decisions included) and its sign-in
// handler at "/auth/".
base::Status MountAPI(api::API& a, httpserver::Router& root);

}  // namespace tarno::server::boot
