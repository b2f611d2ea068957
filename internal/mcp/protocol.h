// The MCP protocol's fixed vocabulary: the versions this server speaks, their negotiation,
// and the JSON-RPC error codes.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <string_view>

namespace tarno::mcp {

// The version answered to a client that asks for one this server does not speak.
inline constexpr std::string_view kLatestProtocolVersion = "2025-06-18";
// Every version this server speaks, newest first.
inline constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {
    "2025-06-18", "2025-03-26", "2024-11-05"};

// True for a version of kSupportedProtocolVersions.
bool IsSupportedVersion(std::string_view version);

// The version to answer an `initialize` that asked for `requested`: the same version when
// this server speaks it, else kLatestProtocolVersion (the client then decides whether it
// can go on).
std::string_view NegotiateVersion(std::string_view requested);

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

}  // namespace tarno::mcp
