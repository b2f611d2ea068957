#include "internal/mcp/protocol.h"

#include <algorithm>

namespace tarno::mcp {

bool IsSupportedVersion(std::string_view version) {
  return std::ranges::find(kSupportedProtocolVersions, version) !=
         kSupportedProtocolVersions.end();
}

std::string_view NegotiateVersion(std::string_view requested) {
  // The constant, not `requested`, so the answer outlives the request's text.
  auto it = std::ranges::find(kSupportedProtocolVersions, requested);
  return it != kSupportedProtocolVersions.end() ? *it : kLatestProtocolVersion;
}

}  // namespace tarno::mcp
