// Host credentials: the bearer text an enrolled host's agent presents on every link.
//
// A credential is "<host id>.<generation>.<issued unix seconds>.<mac>", where mac is the
// lowercase hex HMAC-SHA256 of the first three fields, keyed with the bytes of the
// server's host secret. Nothing is stored: Verify checks only form and authenticity; the
// agent session decides whether a verified credential is still current (generation and
// age against the host's row).
//
// No state; every function is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/timefmt.h"
namespace tarno::server::hosttoken {

// What a verified credential carries.
struct Claims {
  std::string HostID;
  int64_t Generation = 0;
  base::TimePoint IssuedAt{};  // whole seconds

  bool operator==(const Claims&) const = default;
};

// The credential for `host_id` (non-empty, dot-free) at `generation`, issued at `issued`
// (truncated to whole seconds). Cannot fail.
std::string Mint(std::string_view secret, std::string_view host_id, int64_t generation,
                 base::TimePoint issued);

// Whether `credential` is well formed and authentic under `secret`. Not ok gives empty
// claims; no reason is told apart.
struct Verified {
  Claims claims;
  bool ok = false;
};
Verified Verify(std::string_view secret, std::string_view credential);

}  // namespace tarno::server::hosttoken
