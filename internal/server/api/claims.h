// Presence of a volume claim's bytes on its host, as the host last reported them. Internal
// to package api.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>

#include "internal/server/registry/registry.h"
#include "internal/server/store/records.h"

namespace tarno::server::api {

// nullopt (unknown) when the claim has no bound volume, its host is unknown to the
// registry or not online, or the host's last report does not list the volume; otherwise
// the reported present flag.
std::optional<bool> presenceOf(const store::VolumeClaim& claim,
                               const std::optional<registry::HostState>& host_state);

}  // namespace tarno::server::api
