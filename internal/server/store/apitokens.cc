// Personal access tokens: "tarno_pat_" + 64 hex characters, stored only as their hash.
#include "internal/server/store/db.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

namespace {
// The prefix is part of the text that gets hashed, and the lookup never tests for it on its own.
// Changing it affects new tokens only.
constexpr std::string_view kTokenPrefix = "tarno_pat_";
}

// The plain secret leaves the store only in this return value, since the row gets the hash. A zero
// ttl means no expiry, while a negative one stores an expiry already past, so the token is refused
// from the start.
Result<NewAPIToken> Store::CreateAPIToken(std::string_view tenant, std::string_view name,
                                          base::Duration ttl) {
  NewAPIToken tok{std::string(kTokenPrefix) + random_hex_(32), random_hex_(16)};
  const auto now = clock_.Now();
  std::optional<std::string> expires;
  if (ttl != base::Duration::zero()) expires = timeText(now + ttl);
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "create api token");
  auto ins = c->Exec(
      "INSERT INTO api_tokens (id, tenant, name, token_hash, created_at, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      tok.ID, tenant, name, hashToken(tok.Secret), timeText(now), expires);
  if (!ins) return Failw(ins.error(), "create api token");
  return tok;
}

// Unknown, revoked and expired secrets all give an empty optional, so callers can't tell them
// apart. An error means the database failed, not that the token was refused.
Result<std::optional<std::string>> Store::TenantForAPIToken(std::string_view secret) {
  const std::string hash = hashToken(secret);
  const std::string now = NowText();
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "tenant for api token");
  // Copied out of the row so that both outlive the block, which drops the row before the UPDATE
  // runs on the same connection.
  std::string tenant;
  std::optional<std::string> last_used;
  {
    // A token expiring in the current second is already refused.
    auto row = c->QueryRow(
        "SELECT tenant, last_used_at FROM api_tokens WHERE token_hash = ?1 AND "
        "revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?2)",
        hash, now);
    if (!row) {
      if (base::Is(row.error(), ErrNotFound)) return std::nullopt;
      return Failw(row.error(), "tenant for api token");
    }
    tenant = row->Text(0);
    last_used = row->OptText(1);
  }
  // Further requests within the same second find last_used_at at now already; skipping
  // the rewrite of the same value spares them a write transaction.
  if (last_used == now) return tenant;
  auto touch = c->Exec("UPDATE api_tokens SET last_used_at = ?2 WHERE token_hash = ?1", hash, now);
  // A failed touch fails the whole lookup, even though the token itself matched.
  if (!touch) return Failw(touch.error(), "touch api token");
  return tenant;
}

// Revoked and expired tokens are listed too. Times are stored in whole seconds, so the id settles
// the order of tokens created within the same second.
Result<std::vector<APIToken>> Store::ListAPITokens(std::string_view tenant) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "list api tokens");
  auto st = c->Query(
      "SELECT id, name, created_at, expires_at, last_used_at, revoked_at FROM api_tokens "
      "WHERE tenant = ?1 ORDER BY created_at DESC, id ASC",
      tenant);
  if (!st) return Failw(st.error(), "list api tokens");
  std::vector<APIToken> out;
  for (;;) {
    auto row = st->Step();
    // An error partway through discards the rows already read.
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(APIToken{st->Text(0), st->Text(1), parseTime(st->Text(2)),
                           parseNullTime(st->OptText(3)), parseNullTime(st->OptText(4)),
                           parseNullTime(st->OptText(5))});
  }
}

Status Store::RevokeAPIToken(std::string_view tenant, std::string_view id) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "revoke api token");
  auto n = c->Exec(
      "UPDATE api_tokens SET revoked_at = ?3 WHERE id = ?1 AND tenant = ?2 AND revoked_at IS NULL",
      id, tenant, NowText());
  if (!n) return Failw(n.error(), "revoke api token");
  // No row changed: the id is unknown, belongs to another tenant or was revoked before. A repeated
  // call therefore keeps the first revocation time.
  if (*n == 0) return Fail(ErrNotFound);
  return {};
}

}  // namespace tarno::server::store
