#include "internal/server/mcphttp/mcphttp.h"

namespace tarno::server::mcphttp {

// Only the exact "Bearer " prefix is taken off: any other value goes on whole, so the API
// refuses it the way it refuses such a header from any client.
std::string bearer(const httpserver::Request& r) {
  std::string_view v = r.Headers().Get("Authorization");
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return std::string(v);
}

}  // namespace tarno::server::mcphttp
