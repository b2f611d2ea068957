// The caller's identity and personal access tokens: GET /api/v1/me and /api/v1/tokens.
#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

namespace {

// 100 * 365 * 86400. The value does not fit in 32 bits, hence int64_t.
constexpr int64_t kMaxTokenTTLSeconds = 3153600000;  // 100 years of 365 days

// Turns an absent time into "", which is how the listing shows a token that never expires, was
// never used or is not revoked.
std::string TimeText(const std::optional<base::TimePoint>& t) {
  return t ? base::FormatTime(*t) : std::string();
}

}  // namespace

void API::handleMe(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // Two layers: the outer one fails when the store does, the inner one is empty when no tenant has
  // this id. The second is answered with 401, not as a server error.
  auto tenant = st_.TenantByID(principalFromContext(r));
  if (!tenant) return internalError(log_, w, "me", tenant.error());
  if (!*tenant) return httpserver::WriteError(w, 401, "sign in required");
  writeJSON(w, 200, types::Me{(*tenant)->Email, sshGate_, (*tenant)->ID});
}

void API::handleCreateAPIToken(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  types::CreateAPITokenRequest req;
  if (!decodeJSON(w, r, req)) return;
  if (req.name.empty()) return httpserver::WriteError(w, 400, "name is required");
  // Both ends are allowed; 0 asks for a token that never expires.
  if (req.ttl_seconds < 0 || req.ttl_seconds > kMaxTokenTTLSeconds) {
    return httpserver::WriteError(
        w, 400, fmt::format("ttl_seconds must be between 0 and {}", kMaxTokenTTLSeconds));
  }
  const std::string tenant = principalFromContext(r);
  const auto ttl = std::chrono::seconds(req.ttl_seconds);
  auto made = st_.CreateAPIToken(tenant, req.name, ttl);
  if (!made) return internalError(log_, w, "create api token", made.error());
  // Worked out here from clock_, not read back from the store's answer. With a ttl of 3600 at
  // 12:00:00 the caller is told 13:00:00.
  const std::string expires = req.ttl_seconds == 0 ? "" : base::FormatTime(clock_.Now() + ttl);
  // The audit row names the token by id and must never carry made->Secret, which goes out only in
  // the response below.
  audit(tenant, "api-token.mint", {{"token_id", made->ID}, {"name", req.name}});
  // Filled by position in the record's member order. All four are strings, so a swapped pair would
  // still compile.
  writeJSON(w, 201, types::CreateAPITokenResponse{expires, made->ID, req.name, made->Secret});
}

void API::handleListAPITokens(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tokens = st_.ListAPITokens(principalFromContext(r));
  if (!tokens) return internalError(log_, w, "list api tokens", tokens.error());
  std::vector<types::APIToken> out;
  out.reserve(tokens->size());
  for (const auto& t : *tokens) {
    // Six strings by position again: created, expires, id, last used, name, revoked.
    out.push_back({base::FormatTime(t.CreatedAt), TimeText(t.ExpiresAt), t.ID,
                   TimeText(t.LastUsedAt), t.Name, TimeText(t.RevokedAt)});
  }
  writeJSON(w, 200, out);
}

void API::handleRevokeAPIToken(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const std::string tenant = principalFromContext(r);
  const std::string id(r.PathValue("id"));
  if (auto st = st_.RevokeAPIToken(tenant, id); !st) {
    if (st.error().Is(store::ErrNotFound)) return httpserver::WriteError(w, 404, "not found");
    return internalError(log_, w, "revoke api token", st.error());
  }
  // Reached only after the store has accepted the revocation, so a refused one leaves no audit
  // row.
  audit(tenant, "api-token.revoke", {{"token_id", id}});
  w.WriteHeader(204);
}

}  // namespace tarno::server::api
