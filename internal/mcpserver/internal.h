// The pure pieces of the tools, apart so that tables can test them: host choice, exposure
// matching and shaping, file modes. Part of package mcpserver.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcpserver/records.h"
#include "internal/server/api/types/types.h"

namespace tarno::mcpserver {

// Every host as "name (online)" or "name (offline)", joined by ", "; "none" for none.
std::string DescribeHosts(std::span<const server::api::types::Host> hosts);

// The first host of `hosts` that is online, runs an agent that certifies guest host keys,
// and serves `network` ("" for any). The refusal says which of these failed and what to
// do: the networks the placeable hosts serve, "no online hosts", or how many online hosts
// need a newer agent.
base::Result<server::api::types::Host> EligibleHost(
    std::span<const server::api::types::Host> hosts, std::string_view network);

// The API's exposure with the address to dial: "addr:port", "[addr]:port" for an IPv6
// address, "" while the host's uplink address is unknown.
ExposureView ExposureViewOf(const server::api::types::Exposure& e);

// Each exposure as "guest:host/protocol", joined by ", "; "none" for none.
std::string DescribeExposures(std::span<const server::api::types::Exposure> exposures);

// The one exposure of `exposures` on `guest_port`, narrowed by `host_port` (0: any) and
// `protocol` ("": any). Refusals name the VM and the port and list the candidates (more
// than one) or everything the VM publishes (none).
base::Result<server::api::types::Exposure> MatchExposure(
    std::span<const server::api::types::Exposure> exposures, std::string_view vm_name,
    int64_t guest_port, int64_t host_port, std::string_view protocol);

// The file mode of `text`: 0644 when empty, else an unsigned 32-bit octal number read from
// the start (blanks skipped first, no prefix, anything after the digits ignored). Fails
// with "bad mode \"<text>\": <why>".
base::Result<uint32_t> ParseMode(std::string_view text);

}  // namespace tarno::mcpserver
