// Name checks that the server and the agent must apply identically: VM names, image
// digests, network names, which operating systems serve named networks, and the connect
// name under which a guest is certified and reached.
//
// Every check matches the whole text: a trailing line feed or blank makes it fail.
// Pure functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarno::names {

// 1 to 63 characters of a-z, 0-9 and "-", not beginning or ending with "-"
// (^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$). VM names must pass it.
bool IsRFC1123Label(std::string_view s);

// Exactly 64 lowercase hexadecimal characters (^[a-f0-9]{64}$): image digests and pins.
bool IsSHA256Hex(std::string_view s);

// 1 to 32 characters of a-z, 0-9 and "-", not beginning or ending with "-", and not "nat"
// (the name kept for the host's default NAT network).
bool IsNetworkName(std::string_view s);

// Only "linux" hosts can serve named networks.
bool OSServesNamedNetworks(std::string_view os);

// "<tenant>.<name>": the guest principal. Neither part contains a dot, so the first dot
// splits it back.
std::string ConnectName(std::string_view tenant, std::string_view name);

}  // namespace tarno::names
