// The texts and checks of VM admission that need no store: the capacity refusal, the
// named-network refusal and the description of an injected SSH key. Internal to package
// api.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/server/api/types/types.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/records.h"

namespace tarno::server::api {

// The refusal for putting `want` (of a "VM" or "volume", the subject) on a host that
// already holds `held`, or "" to admit. Only memory and disk are limited, each only by a
// cap the agent advertises below the machine's own total (from the live metrics); vCPUs
// never are. When the live objects alone leave room, the text says the teardown still in
// progress is in the way ("... has no room for this VM yet: ...").
std::string overCapacityRefusal(std::string_view host_name, std::string_view host_id,
                                std::string_view subject, const store::Alloc& want,
                                const store::Commitment& held, const registry::HostState& live);

// The refusal of a VM asking for `network` on a host that does not advertise it; the tail
// says why (its OS, not reporting, the networks it has, or none configured).
std::string noNetworkRefusal(std::string_view host_name, std::string_view host_id,
                             std::string_view network, std::string_view host_os, bool reporting,
                             const std::vector<std::string>& advertised);

// Type, SHA256 fingerprint and comment (first 128 bytes) of an authorized-keys line; for a
// line that does not parse, its first field (at most 32 bytes) as type. All empty for an
// empty line.
types::InjectedKey describeKey(std::string_view line);

}  // namespace tarno::server::api
