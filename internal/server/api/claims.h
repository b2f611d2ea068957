// Presence of a volume claim's bytes on its host, as the host last reported them, and the
// claim as the API shows it. Internal to package api.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>

#include "internal/server/api/types/types.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/records.h"

namespace tarno::server::api {

// nullopt (unknown) when the claim has no bound volume, its host is unknown to the
// registry or not online, or the host's last report does not list the volume; otherwise
// the reported present flag.
std::optional<bool> presenceOf(const store::VolumeClaim& claim,
                               const std::optional<registry::HostState>& host_state);

// The largest claim, in GB.
inline constexpr int64_t kMaxClaimGB = 4096;

// A claim as the API shows it, with `present` as presenceOf found it. Its status:
// "unbound" without a volume, "attached" to a VM, "available" when present, else
// "provisioning".
types::VolumeClaim claimToWire(const store::VolumeClaim& claim, std::optional<bool> present);

}  // namespace tarno::server::api
