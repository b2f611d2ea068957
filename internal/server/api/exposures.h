// The checks and the answer shape of the exposure routes that need no store. Internal to
// package api.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/api/types/types.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/records.h"

namespace tarno::server::api {

// The refusal (text, status 400) of a requested exposure, checked in this order: the guest
// port (1..65535), the host port (0 to allocate, else 1024..65535), the protocol ("",
// "tcp" or "udp", exactly); nullopt when it is acceptable.
std::optional<std::pair<std::string, int>> validateExposure(int64_t guest_port, int64_t host_port,
                                                            std::string_view protocol);

// The protocol a request means: "" is "tcp".
std::string exposureProtocol(std::string_view protocol);

// An exposure as the API shows it: the stored row, the host's address, and its state from
// the host's latest report (`states`, nullopt when the registry has none): "pending" with
// no reason and null sessions while the report does not name it.
types::Exposure toExposureResponse(const store::Exposure& e, std::string_view host_addr,
                                   const std::optional<std::vector<registry::ExposureStatus>>& states);

}  // namespace tarno::server::api
